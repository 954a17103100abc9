"""Rules over the columns of a table: associations between categories."""

from vantelo.metadata.rules.association import Association
from vantelo.metadata.rules.exceptions import AssociatedRuleOverlap

__all__ = ["Association", "AssociatedRuleOverlap"]
