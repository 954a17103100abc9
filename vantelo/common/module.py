"""Helpers for the engine's modules (values, layer blocks and networks).

``module_registry`` maps a network name to a network class (a
:class:`~vantelo.common.transformations.networks.NetworkTransformation`): "mlp" and "dense"
give a plain stack of dense blocks, "resnet" a stack of residual layers. A name it lacks fails
the lookup with a ``KeyError``. An engine builds its encoder and decoder with one call each,
keywords only::

    network = module_registry[config.network](
        name="encoder",                # or "decoder"
        input_size=capacity,           # the decoder: latent_size
        layer_sizes=[capacity] * n,    # the hidden widths, the last one the output width...
        output_size=capacity,          # ...or, instead of layer_sizes, one hidden layer
        depths=residual_depths,        # dense blocks per residual layer ("resnet"; default 2)
        activation="relu",             # "none", "relu", "leaky_relu", "softplus" or "tanh"
        batch_norm=False,
    )

Exactly one of ``layer_sizes`` and ``output_size`` is given; ``depths``, ``activation`` and
``batch_norm`` may be left out (defaults None/2, "relu", False). Sizes are exactly ints of at
least 1, ``layer_sizes`` exactly a list, ``batch_norm`` exactly a bool; anything else fails at
once with a ``TypeError`` or ``ValueError``. The network returned:

- is a Keras layer whose variables all exist at construction; an engine holding it as an
  attribute tracks them (``trainable_variables``, ``get_weights``, ``set_weights``);
- takes a float tensor [batch, ``input_size``] (or [batch, time, ``input_size``]) and returns
  [batch, ``output_size``] (or [batch, time, ``output_size``]); ``network.output_size`` is the
  last hidden width, from which the engine sizes its own output layer;
- must be called with ``training=True`` in a training step (batch normalisation then uses the
  batch's moments and updates its moving averages) and without it, or with ``False``, when
  sampling or encoding;
- lists the variables to L2-penalise in ``network.regularization_losses`` (a new list);
- writes itself with ``network.to_dict()`` and is rebuilt, weights included, with
  ``Transformation.build_from_registry(d)`` (or ``type(network).from_dict(d)``).

Further networks join the registry by subclassing ``NetworkTransformation`` with their own
``registry_names``; the built-in networks are imported on the registry's first use.
"""

import functools
from collections.abc import Mapping
from importlib import import_module
from typing import Any, Callable, Dict, Iterator, TypeVar

import tensorflow as tf

from vantelo.common.util import make_tf_compatible
from vantelo.util.subclasses import get_all_subclasses

__all__ = ["tensorflow_name_scoped", "module_registry", "NetworkRegistry"]

F = TypeVar("F", bound=Callable[..., Any])


def _scope_name(owner: Any) -> str:
    """The name scope of an engine object: its own scope name, else its name or class name."""
    scope = getattr(owner, "_scope_name", None)
    if type(scope) is str:
        return scope
    name = getattr(owner, "name", None)
    return make_tf_compatible(name if type(name) is str else type(owner).__name__)


def tensorflow_name_scoped(func: F) -> F:
    """Decorate a method to run inside the TensorFlow name scope "<owner>/<method>".

    The result is a plain function, so it binds as a method (also through ``super()``); it
    passes every argument through and returns the method's result unchanged. Decorated methods
    calling decorated methods nest their scopes.
    """

    @functools.wraps(func)
    def scoped(self: Any, *args: Any, **kwargs: Any) -> Any:
        with tf.name_scope(_scope_name(self)), tf.name_scope(func.__name__):
            return func(self, *args, **kwargs)

    return scoped  # type: ignore[return-value]


# Modules whose networks are in the registry without being imported by the caller.
_BUILTIN_NETWORK_MODULES = ("vantelo.common.transformations.networks",)


class NetworkRegistry(Mapping):
    """Network name -> network class, over the loaded subclasses of ``NetworkTransformation``
    by the names each lists in its own ``registry_names``.

    Computed afresh at each use, so networks defined later are found; the built-in networks
    are imported first.

    Raises:
        KeyError: (on lookup) the name is not a network name.
        ValueError: (on use) two classes claim the same name.
    """

    def _networks(self) -> Dict[str, type]:
        for module in _BUILTIN_NETWORK_MODULES:
            import_module(module)
        from vantelo.common.transformations.networks import NetworkTransformation

        networks: Dict[str, type] = {}
        classes = sorted(
            get_all_subclasses(NetworkTransformation),
            key=lambda cls: (cls.__module__, cls.__qualname__),
        )
        for cls in classes:
            for name in vars(cls).get("registry_names", ()):
                if name in networks:
                    raise ValueError(
                        f"Network name '{name}' is claimed by both "
                        f"{networks[name].__qualname__} and {cls.__qualname__}"
                    )
                networks[name] = cls
        return networks

    def __getitem__(self, name: str) -> type:
        return self._networks()[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._networks())

    def __len__(self) -> int:
        return len(self._networks())

    def __repr__(self) -> str:
        names = ", ".join(f"{name!r}: {cls.__qualname__}" for name, cls in self._networks().items())
        return f"NetworkRegistry({{{names}}})"


module_registry = NetworkRegistry()
