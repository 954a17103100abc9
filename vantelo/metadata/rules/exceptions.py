"""Exceptions raised by the rules of a table's meta."""

__all__ = ["AssociatedRuleOverlap"]


class AssociatedRuleOverlap(ValueError):
    """Association rules that cannot be applied together.

    Raised when one rule binds a column together with its own missing state, or when several
    rules bind the same column (or the same column's missing state). The message names the case
    and, where there is one, the column.
    """
