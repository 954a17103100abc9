"""Tools that judge generated data: assessors and comparison plots."""

from vantelo.testing.assessor import Assessor

__all__ = ["Assessor"]
