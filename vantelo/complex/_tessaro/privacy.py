"""What differential privacy asks of a tabular synthesizer's learning.

The optimizer (the private one under differential privacy), and the checks before private
training: columns whose models would hand out the table's own values, a batch larger than the
frame, a budget that one step exceeds; and the log line naming the statistics of the table
that stay outside the budget.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, List

import pandas as pd

from vantelo.complex._tessaro.model_split import generates_new_values
from vantelo.config import TessaroConfig
from vantelo.metadata import MetaNotExtractedError
from vantelo.model.models import (
    AddressModel,
    BankModel,
    Enumeration,
    FormattedStringModel,
    PersonModel,
)

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")


def plain_optimizer_or_private(config: TessaroConfig, private: bool) -> Any:
    """A new optimizer of the configuration: the private one under differential privacy."""
    from vantelo.common.optimizers import Optimizers

    if private:
        optimizer_class = Optimizers.optimizer_privacy(config.optimizer)
        return optimizer_class(
            name="optimizer",
            learning_rate=config.learning_rate,
            noise_multiplier=config.noise_multiplier,
            num_microbatches=config.num_microbatches,
            l2_norm_clip=config.l2_norm_clip,
        )
    optimizer_class = Optimizers.optimizer(config.optimizer)
    return optimizer_class(
        name="optimizer", learning_rate=config.learning_rate, clipnorm=config.clip_gradients
    )


def _configuration_hint(synth: Any, fitting: Dict[str, Any]) -> str:
    """The settings of the refusal of a budget too small, as the configuration takes them."""
    noise = fitting["usable_noise_multiplier"] or fitting["noise_multiplier"]
    privacy = synth._privacy_config
    parts = []
    if noise is not None:
        delta = "" if privacy.delta is None else ", delta=%g" % privacy.delta
        parts.append(
            "TessaroConfig(stennick=True, batch_size=%d, noise_multiplier=%g, "
            "privacy_config=PrivacyConfig(epsilon=%g, noise_multiplier=%g%s))"
            % (synth.config.batch_size, noise, privacy.epsilon, noise, delta)
        )
    if fitting["batch_size"] is not None:
        parts.append("batch_size=%d for one step" % fitting["batch_size"])
    if not parts:
        return ""
    return (
        " Both noise multipliers of the configuration count (the optimizer's noise_multiplier "
        "and that of its privacy_config; the accounting takes the lower): %s." % ", or ".join(parts)
    )


def check_private_learning(synth: Any, df_train: Any) -> None:
    """Under differential privacy, refuse what the privacy budget would not cover, before
    anything is fitted, and log which statistics of the table stay outside it.

    ε covers the engine's private training steps only. A shallow column model that draws
    the column's own values (a histogram of many categories, an enumeration counting from
    the column's minimum) would hand real values out untouched, so such columns are
    refused; models that generate their values (people, addresses, bank details,
    companies, formatted strings, sequential identifiers) are kept. The batches hold
    distinct rows, so a batch larger than the frame is refused, and so is a budget that one
    step would already exceed. A frame of another type or without rows is
    left to the frame checks of learning.

    Raises:
        ValueError: a column whose model samples real values; a batch size larger than the
            frame's rows; a budget smaller than the cost of one step (the message gives that
            cost); the privacy accountant is not installed.
        PrivacyBudgetExhaustedError: earlier training left no room for another step.
    """
    if not synth._stennick:
        return
    if not isinstance(df_train, pd.DataFrame) or len(df_train) == 0:
        return
    from vantelo.common import DifferentialPrivacyCallback
    from vantelo.model.models import CompanyModel, Histogram, SequentialFormattedString

    generated = (
        PersonModel,
        AddressModel,
        BankModel,
        CompanyModel,
        FormattedStringModel,
        SequentialFormattedString,
    )
    refused = []
    for name, model in synth._df_model_shallow.items():
        if generates_new_values(model):
            continue  # new identifiers and texts, in forms learned outside the budget
        if isinstance(model, Enumeration):
            if model.start is None or model.step is None:
                refused.append(
                    "%r (an enumeration counting from the column's smallest value in its "
                    "smallest step)" % (name,)
                )
        elif isinstance(model, Histogram):
            try:
                count = "%d categories" % len(model.categories)
            except (MetaNotExtractedError, ValueError, TypeError):
                count = "categories"
            refused.append(
                "%r (%s, drawn from the column's own values at their shares)" % (name, count)
            )
        elif not isinstance(model, generated):
            refused.append(
                "%r (%s, sampled from the column's own values)" % (name, type(model).__name__)
            )
    if refused:
        raise ValueError(
            "Under differential privacy no column may be generated from its own values, "
            "which the private training does not cover: %s. Drop these columns from the "
            "frame and the table meta, or annotate them as kinds whose values are generated "
            "(the Person, Address, Bank, Company or FormattedString annotations of "
            "vantelo.metadata.value), or give an enumeration a fixed start and step."
            % "; ".join(refused)
        )

    num_rows = len(df_train)
    if not synth._has_nothing_to_learn():
        batch_size = synth.config.batch_size
        if batch_size > num_rows:
            raise ValueError(
                "Under differential privacy a batch holds distinct rows: the batch size %d "
                "is larger than the %d rows of the frame; set the configuration's "
                "batch_size to at most %d." % (batch_size, num_rows, num_rows)
            )
        privacy = synth._privacy_config
        callback = DifferentialPrivacyCallback(
            epsilon=privacy.epsilon,
            noise_multiplier=privacy.noise_multiplier,
            delta=privacy.delta,
            batch_size=batch_size,
            data_size=num_rows,
            verbose=0,
            history=synth._engine.privacy_history,
            sampling="without_replacement",
        )
        # fit_engine runs single steps when the budget ends training: one must fit.
        try:
            callback.check_budget(1, optimizer=synth.optimizer)
        except ValueError as error:
            if callback.fitting_settings is None:
                raise
            raise ValueError(
                str(error) + _configuration_hint(synth, callback.fitting_settings)
            ) from None

    # What the table transformer and the shallow models take from the raw table.
    kinds = {
        "CategoricalTransformer": "category lists",
        "DateCategoricalTransformer": "calendar categories",
        "QuantileTransformer": "quantiles",
        "StandardScaler": "means and scales",
        "SpikeTransformer": "spike values",
        "DropConstantColumnTransformer": "constant values",
        "DateToNumericTransformer": "earliest dates",
        "BusDateToNumericTransformer": "earliest dates",
        "NumberTextTransformer": "number forms, ranges and markers",
    }
    outside: Dict[str, List[str]] = {}

    def collect(transformer: Any) -> None:
        kind = kinds.get(type(transformer).__name__)
        if kind is not None:
            names = outside.setdefault(kind, [])
            if transformer.name not in names:
                names.append(transformer.name)
        for child in getattr(transformer, "transformers", None) or []:
            collect(child)

    collect(synth._df_transformer)
    parts = ["%s of %s" % (kind, ", ".join(map(repr, names))) for kind, names in outside.items()]
    parts.append("the value ranges and decimals of the numeric columns")
    forms = [name for name, model in synth._df_model_shallow.items() if generates_new_values(model)]
    if forms:
        parts.append(
            "the forms of the identifiers and the common texts and words of the free text "
            "of %s" % ", ".join(map(repr, forms))
        )
    shallow = list(synth._df_model_shallow.keys())
    if shallow:
        parts.append(
            "the missing-value shares (and gender, title and country values) of the "
            "generated columns %s" % ", ".join(map(repr, shallow))
        )
    logger.warning(
        "Differentially private training: epsilon covers the engine's training steps only. "
        "These statistics are taken from the raw table outside them and stored with the "
        "model: the table meta (categories, ranges, missing shares); %s.",
        "; ".join(parts),
    )
