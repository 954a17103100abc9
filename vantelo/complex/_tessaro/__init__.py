"""The jobs of :class:`~vantelo.complex.tessaro.TessaroSynthesizer`, one module each.

The synthesizer's methods call these modules; a function that takes ``synth`` takes the
synthesizer whose job it does. The modules never import the synthesizer's own module.
"""
