"""Which column models of a table the engine learns and which are sampled on their own.

The split of a table model into its shallow part (models fitted and sampled column by
column) and its deep part (models the engine learns jointly), and whether a column model
generates its values anew.
"""

from __future__ import annotations

from math import sqrt
from typing import List, Tuple

from vantelo.metadata import DataFrameMeta, MetaNotExtractedError
from vantelo.model import ContinuousModel, DataFrameModel, DiscreteModel, Model
from vantelo.model.models import (
    AddressModel,
    BankModel,
    CompanyModel,
    CountryModel,
    Enumeration,
    FormattedStringModel,
    GenderModel,
    Histogram,
    PersonModel,
)
from vantelo.transformer.column_chain import learns_group_whole


def generates_new_values(model: Model) -> bool:
    """Whether a column model generates its values anew (identifiers, free text) rather than
    drawing the column's own."""
    return bool(getattr(type(model), "generates_new_values", False))


def split_df_model(df_model: DataFrameModel) -> Tuple[DataFrameModel, DataFrameModel]:
    """Divide the column models into the shallow table model (sampled on their own) and the
    deep table model (learned by the engine).

    A discrete model of a group of columns (a grouped string, a company) of few categories
    is deep unless its joined rows cannot be split back into its columns (a value holding
    "|"); a company that is shallow and follows each row's country adds its histogram of
    countries to the deep part, so that the engine generates the countries.

    Raises:
        AssertionError: the table model's row count is unset or 0.
    """
    df_model_shallow = DataFrameModel(DataFrameMeta(name="shallow_models"))
    df_model_deep = DataFrameModel(DataFrameMeta(name="deep_models"))
    shallow: List[Model] = []
    deep: List[Model] = []

    num_rows = df_model.num_rows
    if not num_rows:
        raise AssertionError()
    max_categories = sqrt(num_rows)

    for _, model in df_model.items():
        if isinstance(model, Enumeration) or (
            generates_new_values(model) and not isinstance(model, ContinuousModel)
        ):
            # Keys and free text are generated anew, apart from the rest of the row; numbers
            # written as text are new numbers, learned with the row.
            shallow.append(model)
        elif isinstance(model, ContinuousModel):
            deep.append(model)
        elif isinstance(model, (BankModel, FormattedStringModel)):
            shallow.append(model)
        elif isinstance(model, PersonModel):
            if isinstance(model.hidden_model_gender, GenderModel):
                deep.append(model.hidden_model_gender)
            if isinstance(model.hidden_model_country, CountryModel):
                deep.append(model.hidden_model_country)
            shallow.append(model)
        elif isinstance(model, AddressModel):
            shallow.append(model)
            try:
                postcode_model = model.postcode_model
                if postcode_model and len(postcode_model.categories) > 0:
                    deep.append(postcode_model)
            except MetaNotExtractedError:
                pass
        elif isinstance(model, DiscreteModel):
            if getattr(model.meta, "learn_as_categories", False):
                # Codes the rest of the row depends on (a parent's cluster): learned with
                # the row, whatever their number.
                deep.append(model)
            elif len(model.categories) <= max_categories and (
                not DataFrameMeta._unfolds(model.meta) or learns_group_whole(model)
            ):
                # A group of columns (a grouped string, a company) is learned as the
                # joined rows, which the table transformer splits back into its columns.
                deep.append(model)
            else:
                shallow.append(model)
                # A company that follows each row's country: the engine generates the
                # countries, with the rest of the row.
                hidden_country = getattr(model, "hidden_model_country", None)
                if isinstance(model, CompanyModel) and isinstance(hidden_country, Histogram):
                    deep.append(hidden_country)

    annotations = df_model.meta.annotations
    columns = df_model.meta.columns
    for part, models in ((df_model_shallow, shallow), (df_model_deep, deep)):
        for model in models:
            part[model.name] = model
        part.meta.annotations = [m.name for m in models if m.name in annotations]
        # The parts know the table's columns, so that joining child columns back follows
        # the table (a group the table holds in its parts is not joined).
        part.meta.columns = None if columns is None else list(columns)
    return df_model_shallow, df_model_deep
