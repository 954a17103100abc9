"""Value metas by kind of column: text, numbers, dates and time spans, booleans, ordered strings,
JSON and addresses.

The classes are served lazily, each from the module that defines it, so that importing one
value-meta module (which runs this package first) does not load all the others.
"""

from vantelo._lazy import lazy_exports

__all__ = [
    "String",
    "FormattedString",
    "GroupedString",
    "Integer",
    "Float",
    "TimeDelta",
    "TimeDeltaDay",
    "Horlan",
    "BusHorlan",
    "DATE_FORMATS",
    "MISSING_VALUE_FORMATS",
    "get_date_format",
    "Bool",
    "IntegerBool",
    "OrderedString",
    "JSON",
    "Address",
    "Person",
    "Company",
    "Bank",
]

# Package-level name -> module that defines it.
_LAZY = {
    "String": "vantelo.metadata.value.categorical",
    "FormattedString": "vantelo.metadata.value.categorical",
    "GroupedString": "vantelo.metadata.value.categorical",
    "Integer": "vantelo.metadata.value.continuous",
    "Float": "vantelo.metadata.value.numeric",
    "TimeDelta": "vantelo.metadata.value.horlan",
    "TimeDeltaDay": "vantelo.metadata.value.horlan",
    "Horlan": "vantelo.metadata.value.horlan",
    "BusHorlan": "vantelo.metadata.value.horlan",
    "DATE_FORMATS": "vantelo.metadata.value.dateformat",
    "MISSING_VALUE_FORMATS": "vantelo.metadata.value.dateformat",
    "get_date_format": "vantelo.metadata.value.dateformat",
    "Bool": "vantelo.metadata.value.bool",
    "IntegerBool": "vantelo.metadata.value.bool",
    "OrderedString": "vantelo.metadata.value.ordinal",
    "JSON": "vantelo.metadata.value.ferrazin",
    "Address": "vantelo.metadata.value.address",
    "Person": "vantelo.metadata.value.person",
    "Company": "vantelo.metadata.value.company",
    "Bank": "vantelo.metadata.value.bank",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
