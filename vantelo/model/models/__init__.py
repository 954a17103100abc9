"""The column models: histograms, kernel density estimates, enumerations, string models and the
models of annotated groups of columns (person, company, bank, postcode, address).

Importing this package loads every column-model module, so that rebuilding a stored model by
its class name (``Model.from_dict_with_class_name``, which imports this package when it meets a
class it does not know yet) finds all of them. Each module imports its siblings by their own
module path, never through this package, so the order below is free of import cycles. A new
column-model module adds its import here.
"""

from vantelo.model.models.address import AddressModel
from vantelo.model.models.bank import BankModel
from vantelo.model.models.company import CompanyModel
from vantelo.model.models.composite_text import CompositeTextModel
from vantelo.model.models.country import CountryModel
from vantelo.model.models.enumeration import Enumeration
from vantelo.model.models.gender import GenderModel
from vantelo.model.models.grouped import GroupedStringHistogram
from vantelo.model.models.histogram import Histogram
from vantelo.model.models.identifier import IdentifierModel
from vantelo.model.models.number_text import NumberTextModel
from vantelo.model.models.person import PersonModel
from vantelo.model.models.person_names import PersonNameModel
from vantelo.model.models.plumet import KernelDensityEstimate
from vantelo.model.models.postcode import PostcodeModel
from vantelo.model.models.string import FormattedStringModel, SequentialFormattedString
from vantelo.model.models.text import TextModel

__all__ = [
    "KernelDensityEstimate",
    "Histogram",
    "IdentifierModel",
    "Enumeration",
    "GroupedStringHistogram",
    "FormattedStringModel",
    "SequentialFormattedString",
    "GenderModel",
    "CountryModel",
    "PersonModel",
    "PersonNameModel",
    "CompanyModel",
    "BankModel",
    "PostcodeModel",
    "AddressModel",
    "TextModel",
    "CompositeTextModel",
    "NumberTextModel",
]
