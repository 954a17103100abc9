"""Rules over the columns of a table: associations between categories, and rule trees.

Rule trees state conditions on rows: logic nodes (``Not``, ``IsNull``, ``Negate``, ``And``,
``Or``), the case-when rule ``CaseWhen``, comparison rules (``Equals``, ``GreaterThan``,
``LowerThan``, ``ValueRange``, ``IsIn``) over ``Column`` and ``Value`` leaves, and interval texts
parsed into ranges (``parse_float_interval``, ``parse_date_interval``).
"""

from vantelo.metadata.rules.association import Association
from vantelo.metadata.rules.base import GenericRule
from vantelo.metadata.rules.case import CaseWhen
from vantelo.metadata.rules.comparator import (
    Comparator,
    ComparatorOneToMany,
    ComparatorOneToOne,
    Equals,
    GreaterThan,
    IsIn,
    LowerThan,
    ValueRange,
    add_random,
    random_between,
)
from vantelo.metadata.rules.exceptions import AssociatedRuleOverlap
from vantelo.metadata.rules.expression import Expression
from vantelo.metadata.rules.function import Function, Operation
from vantelo.metadata.rules.helpers import is_consistent_rule
from vantelo.metadata.rules.logic import (
    And,
    IsNull,
    LogicComparator,
    LogicOperator,
    Negate,
    Not,
    Or,
)
from vantelo.metadata.rules.marginals import DateColumn, Marginals, RuleInputType
from vantelo.metadata.rules.node import Column, UnhappyFlowNode, Value
from vantelo.metadata.rules.parse import parse_date_interval, parse_float_interval

__all__ = [
    "Association",
    "AssociatedRuleOverlap",
    "GenericRule",
    "Column",
    "Value",
    "UnhappyFlowNode",
    "Function",
    "Operation",
    "is_consistent_rule",
    "LogicOperator",
    "Not",
    "IsNull",
    "Negate",
    "LogicComparator",
    "And",
    "Or",
    "CaseWhen",
    "Comparator",
    "ComparatorOneToOne",
    "ComparatorOneToMany",
    "Equals",
    "GreaterThan",
    "LowerThan",
    "ValueRange",
    "IsIn",
    "add_random",
    "random_between",
    "parse_float_interval",
    "parse_date_interval",
    "Expression",
    "Marginals",
    "RuleInputType",
    "DateColumn",
]
