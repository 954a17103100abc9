"""Conditional generation: rows of a tabular synthesizer whose marginals follow given targets.

:class:`ConditionalSampler` turns per-column targets into joint rules with row counts
(:class:`~vantelo.metadata.rules.marginals.Marginals`) and draws batches from the wrapped
synthesizer, keeping for each rule as many matching rows as it still lacks (rejection
sampling), until the counts are met or the trials run out. ``alter_distributions`` reshapes a
given table the same way, keeping its own rows where they suffice.

Every step is a vectorised filter or column write over a whole batch; the cost is the
synthesizer's generation. The ids of columns of repeating entity ids (a player id per row)
are drawn once more for the rows kept, in one go, so that they repeat as the table's do
rather than as often as the filters happened to keep a batch's rows, and the rows are dealt to
them as the synthesizer deals generated rows to its entities (an entity's rows agree on what
the table's entities never vary, within the targets' cells of those columns).
"""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Set, Tuple

import numpy as np
import pandas as pd

from vantelo.common.synthesizer import Synthesizer
from vantelo.common.values import CategoricalValue, ContinuousValue, DateValue
from vantelo.common.values import Value as Value
from vantelo.complex._tessaro import entity_keeping
from vantelo.complex._tessaro.table_rules import forbidding
from vantelo.complex.kerrowin import DataImputer, WrappedSynthesizer
from vantelo.metadata.rules.base import GenericRule
from vantelo.metadata.rules.comparator import Equals
from vantelo.metadata.rules.expression import Expression
from vantelo.metadata.rules.logic import And
from vantelo.metadata.rules.marginals import Marginals, RuleInputType
from vantelo.metadata.rules.node import Column
from vantelo.metadata.rules.node import Value as RuleValue
from vantelo.model.models.identifier import entity_ids_drawn_together, identifiers_kept_apart
from vantelo.util.typecheck import arg_type_error, check_arg, check_result

if TYPE_CHECKING:  # pragma: no cover
    import vantelo

__all__ = ["ConditionalSampler"]

logger = logging.getLogger(__name__)

_DICT_MARGINALS_MESSAGE = (
    "Type of explicit_marginal argument has changed in v1.5 from Dict[str, Dict[str, float]] "
    "to Dict[str, List[Tuple[Union[str, int, float], float]]], see docs for more info."
)

# The most rows generated in one trial of the sampling loop.
_MAX_N_PREFETCH = 1_000_000
# The most joint cells named in the warning of the cells that the learned rules forbid.
_LOGGED_CELLS = 5


def _check_not_negative(name: str, value: Optional[int]) -> None:
    """Refuse a negative count setting (its type is already checked); 0 keeps its meaning."""
    if value is not None and value < 0:
        raise ValueError(f"Given '{name}' must be zero or greater, or None, given '{value}'.")


def _check_marginals_form(marginals: Dict[str, Any]) -> None:
    if any(isinstance(value, dict) for value in marginals.values()):
        raise TypeError(_DICT_MARGINALS_MESSAGE)


def _joint_counts(
    marginals: Dict[str, List[Tuple[RuleInputType, float]]], df_model: Any, num_rows: int
) -> List[Tuple[GenericRule, int]]:
    """(rule, count) per joint rule: its probability times ``num_rows``, rounded half to even."""
    joint_counts: List[Tuple[GenericRule, int]] = []
    for item in Marginals(marginals, df_model).get_joined_probs():
        rule, probability = item
        joint_counts.append((rule, int(round(probability * num_rows))))
    return joint_counts


def _asked_values(rule: GenericRule) -> Dict[str, Any]:
    """Column -> the category that a joint rule of the targets asks for, for each column the
    rule sets to one category (bins and other rules left out)."""
    parts = rule.arguments if isinstance(rule, And) else [rule]
    values: Dict[str, Any] = {}
    for part in parts:
        if (
            isinstance(part, Equals)
            and isinstance(part.v1, Column)
            and isinstance(part.v2, RuleValue)
        ):
            values[part.v1.column_name] = part.v2.value
    return values


def _described(values: Dict[str, Any]) -> str:
    return ", ".join("%s=%r" % (name, value) for name, value in values.items())


def _concat_rows(parts: List[pd.DataFrame], empty: pd.DataFrame) -> pd.DataFrame:
    """The parts stacked once, index labels kept; ``empty`` when no part has rows."""
    parts = [part for part in parts if len(part)]
    if not parts:
        return empty
    if len(parts) == 1:
        return parts[0]
    return pd.concat(parts, axis=0)


def _rule_columns(
    rules: List[GenericRule], expression_rules: Optional[List[Expression]]
) -> Set[str]:
    """The columns that the rules read and that the expressions read or write."""
    nodes = list(rules)
    names: Set[str] = set()
    for expression_rule in expression_rules or []:
        names.add(expression_rule.column)
        nodes.append(expression_rule.value)
    for node in nodes:
        for leaf in node.get_children():
            if isinstance(leaf, Column):
                names.add(leaf.column_name)
    return names


def _shuffled(df: pd.DataFrame) -> pd.DataFrame:
    return df.sample(frac=1).reset_index(drop=True)


class ConditionalSampler(WrappedSynthesizer, Synthesizer):
    """Generates rows whose marginals follow per-column targets, using a trained synthesizer.

    The sampler shares the synthesizer with the caller (and its step variable); every row it
    returns comes from the synthesizer's ``synthesize``, or, in ``alter_distributions``, from
    the given table.

    Args:
        synthesizer: the tabular synthesizer to draw from.
        min_sampled_ratio: in [0, 1]; the loop stops once the share of useful rows falls below
            it (0: never for that reason).
        synthesis_batch_size: the most rows asked of the synthesizer at once; None or 0 for no
            cap beyond the loop's own.

    Raises:
        TypeError: ``min_sampled_ratio`` has no float value (or is a bool), or
            ``synthesis_batch_size`` is not exactly an int or None.
        ValueError: ``min_sampled_ratio`` lies outside [0, 1], or ``synthesis_batch_size`` is
            negative.
    """

    def __init__(
        self,
        synthesizer: vantelo.TessaroSynthesizer,
        min_sampled_ratio: float = 0.001,
        synthesis_batch_size: Optional[int] = 65536,
    ) -> None:
        if isinstance(min_sampled_ratio, (str, bytes, bool, np.bool_)) or min_sampled_ratio is None:
            raise arg_type_error("min_sampled_ratio", float, min_sampled_ratio)
        min_sampled_ratio = float(min_sampled_ratio)
        check_arg("synthesis_batch_size", synthesis_batch_size, int, optional=True)
        # A floor above 1 would stop a search before it starts, a negative cap shrink every
        # batch to one row (0 or None: no cap).
        if not 0.0 <= min_sampled_ratio <= 1.0:
            raise ValueError(
                f"Given 'min_sampled_ratio' must lie in [0, 1], given '{min_sampled_ratio!r}'."
            )
        _check_not_negative("synthesis_batch_size", synthesis_batch_size)
        super().__init__(name="conditional")
        self.synthesizer = synthesizer
        self._global_step = synthesizer._global_step
        self._min_sampled_ratio = min_sampled_ratio
        self._synthesis_batch_size = synthesis_batch_size

        self._date_fmt: Dict[str, Optional[str]] = {}
        self._continuous_columns: List[str] = []
        self._categorical_columns: List[str] = []
        self._date_columns: List[str] = []
        for value in synthesizer._engine.df_value.values():
            if isinstance(value, DateValue):
                self._date_columns.append(value.name)
                self._date_fmt[value.name] = synthesizer.df_meta[value.name].date_format
            elif isinstance(value, CategoricalValue):
                self._categorical_columns.append(value.name)
            elif isinstance(value, ContinuousValue):
                self._continuous_columns.append(value.name)

    def _get_values(self) -> List[Value]:
        return check_result(self.synthesizer._get_values(), list, optional=True)

    def _get_losses(self, data: Optional[Dict[str, Any]] = None) -> Any:
        check_arg("data", data, dict, optional=True)
        return self.synthesizer._get_losses()

    # -- generation to target marginals -----------------------------------------------------------

    def synthesize(
        self,
        num_rows: int,
        produce_nans: bool = True,
        progress_callback: Optional[Callable[[int], None]] = None,
        explicit_marginals: Optional[Dict[str, List[Tuple[RuleInputType, float]]]] = None,
        expression_rules: Optional[List[Expression]] = None,
        generic_rules: Optional[List[GenericRule]] = None,
        max_trials: Optional[int] = 20,
    ) -> pd.DataFrame:
        """About ``num_rows`` generated rows whose marginals follow ``explicit_marginals``.

        Each joint cell of the targets receives its probability times ``num_rows`` rows,
        rounded half to even; the result may hold fewer rows when the trials run out. The rows
        come in random order, indexed 0 to n-1. A count of 0 or less gives no rows.

        Args:
            num_rows: the rows wanted.
            produce_nans: passed to the synthesizer's ``synthesize``.
            progress_callback: receives integer percentages, 0 first and 100 last.
            explicit_marginals: column -> list of (category or bin, probability); a bin is an
                interval text ("[0, 50)") or a ``pd.Interval``.
            expression_rules: applied to every generated batch, in order.
            generic_rules: filter every generated batch, in order.
            max_trials: the most batches; None for no limit.

        Raises:
            TypeError: an argument of the wrong type, or a marginal given as a dict (after the
                report 0).
            ValueError: targets that ``Marginals`` refuses, or a negative ``max_trials``.
        """
        joint_counts = self._checked_joint_counts(
            num_rows,
            explicit_marginals,
            expression_rules,
            generic_rules,
            max_trials,
            progress_callback,
        )
        return self._synthesize_from_joint_counts(
            joint_counts,
            produce_nans=produce_nans,
            expression_rules=expression_rules,
            generic_rules=generic_rules,
            progress_callback=progress_callback,
            max_trials=max_trials,
        )

    sample = synthesize

    def alter_distributions(
        self,
        df: pd.DataFrame,
        num_rows: int,
        produce_nans: bool = True,
        explicit_marginals: Optional[Dict[str, List[Tuple[RuleInputType, float]]]] = None,
        expression_rules: Optional[List[Expression]] = None,
        generic_rules: Optional[List[GenericRule]] = None,
        progress_callback: Optional[Callable[[int], None]] = None,
        max_trials: Optional[int] = 20,
    ) -> pd.DataFrame:
        """``df`` reshaped to about ``num_rows`` rows whose marginals follow the targets.

        For each joint cell a random choice of the matching rows of ``df`` is kept, up to the
        cell's count; what they can't cover is generated. With ``produce_nans`` false the
        missing cells of the kept rows are imputed. Rules apply to generated rows only. The
        result is shuffled and indexed 0 to n-1; ``df`` is not changed.

        Raises:
            TypeError: an argument of the wrong type, or a marginal given as a dict (after the
                report 0).
            ValueError: targets that ``Marginals`` refuses, or a negative ``max_trials``.
        """
        joint_counts = self._checked_joint_counts(
            num_rows,
            explicit_marginals,
            expression_rules,
            generic_rules,
            max_trials,
            progress_callback,
        )
        joint_rules = [rule for rule, _ in joint_counts]
        # A negative count asks for nothing, as a count of 0 does.
        joint_counter = [max(count, 0) for _, count in joint_counts]

        parts: List[pd.DataFrame] = []
        for i, rule in enumerate(joint_rules):
            if joint_counter[i] == 0:
                continue
            matching = rule.filter(df)
            output_len = min(len(matching), joint_counter[i])
            parts.append(matching.sample(frac=1).iloc[:output_len].copy())
            joint_counter[i] -= output_len
        kept = _concat_rows(parts, df.iloc[:0])
        parts = [kept]

        # Ids filled in or generated are none of the given frame's, nor each other's.
        with identifiers_kept_apart(self._shallow_models(), taken=df):
            if not produce_nans and len(kept) and kept.isna().to_numpy().any():
                DataImputer(self.synthesizer).impute_nans(kept, inplace=True)
            if sum(joint_counter) > 0:
                generated = self._synthesize_from_joint_counts(
                    list(zip(joint_rules, joint_counter, strict=True)),
                    produce_nans=produce_nans,
                    expression_rules=expression_rules,
                    generic_rules=generic_rules,
                    progress_callback=progress_callback,
                    max_trials=max_trials,
                )
                parts.append(generated)
        return _shuffled(_concat_rows(parts, df.iloc[:0]))

    def _checked_joint_counts(
        self,
        num_rows: Any,
        explicit_marginals: Any,
        expression_rules: Any,
        generic_rules: Any,
        max_trials: Any,
        progress_callback: Optional[Callable[[int], None]],
    ) -> List[Tuple[GenericRule, int]]:
        """The arguments of a sampling call checked, the report 0 made, and the rows wanted
        of each joint cell of the targets."""
        check_arg("num_rows", num_rows, int)
        check_arg("explicit_marginals", explicit_marginals, dict, optional=True)
        check_arg("expression_rules", expression_rules, list, optional=True)
        check_arg("generic_rules", generic_rules, list, optional=True)
        check_arg("max_trials", max_trials, int, optional=True)
        _check_not_negative("max_trials", max_trials)
        if progress_callback is not None:
            progress_callback(0)
        marginals = explicit_marginals if explicit_marginals else {}
        _check_marginals_form(marginals)
        joint_counts = _joint_counts(marginals, self.synthesizer._df_model, num_rows)
        return joint_counts

    # -- the sampling loop --------------------------------------------------------------------------

    def _shallow_models(self) -> List[Any]:
        """The synthesizer's column models sampled apart from its engine (none known: none)."""
        shallow = getattr(self.synthesizer, "_df_model_shallow", None)
        return [] if shallow is None else [model for _, model in shallow.items()]

    def _synthesize_from_joint_counts(self, *args: Any, **kwargs: Any) -> pd.DataFrame:
        """The rows of :meth:`_collect_rows` (same arguments), whose generated ids are distinct
        across all the batches it draws."""
        with identifiers_kept_apart(self._shallow_models()):
            return self._collect_rows(*args, **kwargs)

    def _collect_rows(
        self,
        joint_counts: List[Tuple[GenericRule, int]],
        produce_nans: bool,
        expression_rules: Optional[List[Expression]] = None,
        generic_rules: Optional[List[GenericRule]] = None,
        progress_callback: Optional[Callable[[int], None]] = None,
        max_trials: Optional[int] = 20,
    ) -> pd.DataFrame:
        """Draw batches until every rule has its count of rows, or a limit ends the loop.

        The loop also ends once the share of useful rows falls below ``_min_sampled_ratio``:
        the share of the last batch, or, after batches that gave nothing, one row over all the
        rows those batches generated (so small capped batches still end a fruitless search).
        A negative count counts as 0. Returns the collected rows shuffled, indexed 0 to n-1;
        without rows, an empty frame with the table's columns. The present entity ids of the
        rows kept are drawn anew in one go, repeating as the table's do, in the columns that
        no rule reads or writes (a rule on such a column keeps the ids it passed).
        """
        check_arg("joint_counts", joint_counts, list)
        check_arg("expression_rules", expression_rules, list, optional=True)
        check_arg("generic_rules", generic_rules, list, optional=True)
        check_arg("max_trials", max_trials, int, optional=True)
        _check_not_negative("max_trials", max_trials)
        columns = self.synthesizer.df_meta.columns

        joint_rules = [pair[0] for pair in joint_counts]
        joint_counter = [max(pair[1], 0) for pair in joint_counts]
        num_rows = sum(joint_counter)
        self._drop_forbidden_cells(joint_rules, joint_counter)

        max_n_prefetch = _MAX_N_PREFETCH
        if max_trials is not None and num_rows > max_n_prefetch * max_trials:
            logger.warning(
                "Given total number of rows to generate is limited to "
                f"{max_n_prefetch * max_trials}, will generate less samples than asked for."
            )

        n_trials = 0
        n_trials_non_added = 0
        n_missing = sum(joint_counter)
        sampled_ratio = 1.01
        # The share of useful rows that the stop test reads, and the rows generated since the
        # last batch that gave a row.
        useful_share = sampled_ratio
        n_fruitless_rows = 0
        parts: List[pd.DataFrame] = []
        n_collected = 0
        while n_missing > 0 and useful_share >= self._min_sampled_ratio:
            n_prefetch = self._batch_size(n_missing, sampled_ratio, max_n_prefetch)
            df_part, joint_counter, joint_rules, sampled_ratio = self._synthesize_and_filter(
                joint_counter,
                joint_rules,
                sampled_ratio,
                max_n_prefetch,
                produce_nans,
                expression_rules,
                generic_rules,
            )
            parts.append(df_part)
            n_collected += len(df_part)

            prev_n_missing = n_missing
            n_missing = sum(joint_counter)
            n_added = prev_n_missing - n_missing
            n_trials += 1
            if n_added > 0:
                n_fruitless_rows = 0
                useful_share = sampled_ratio
            else:
                n_fruitless_rows += n_prefetch
                useful_share = 1.0 / n_fruitless_rows

            if max_trials is not None and n_trials >= max_trials:
                logger.warning(
                    f"Synthesis stopped after {n_trials} trials being able to generate "
                    f"{n_added} samples."
                )
                break

            if n_missing != prev_n_missing:
                n_trials_non_added = 0
            else:
                n_trials_non_added += 1
                if n_trials_non_added > 3:
                    logger.warning("Synthesis after 3 trials wasn't able to generate any samples.")

            logger.debug(f"Loop finished, n_added={n_added}, n_missing={n_missing}")
            if progress_callback is not None:
                progress_callback(int(round(n_collected * 100.0 / num_rows)))

        if progress_callback is not None:
            progress_callback(100)

        df_out = _concat_rows(parts, pd.DataFrame(columns=list(columns)))
        left = _rule_columns(joint_rules + list(generic_rules or []), expression_rules)
        df_out = entity_ids_drawn_together(self._shallow_models(), _shuffled(df_out), left=left)
        return entity_keeping.kept_in_sampled(
            self.synthesizer, df_out, produce_nans, joint_rules, left
        )

    def _drop_forbidden_cells(
        self, joint_rules: List[GenericRule], joint_counter: List[int]
    ) -> None:
        """Set to 0 (in place) the counts of the joint cells whose categories the learned
        rules between categories forbid together (a husband who is a woman), so that no batch
        is drawn for rows that generation never gives, and say which rules forbid them."""
        forbidden_by = forbidding(self.synthesizer)
        cells: List[str] = []
        rows = 0
        for i, rule in enumerate(joint_rules):
            if joint_counter[i] <= 0:
                continue
            values = _asked_values(rule)
            rules = forbidden_by(values) if len(values) > 1 else []
            if rules:
                cells.append("%s (%s)" % (_described(values), "; ".join(rules)))
                rows += joint_counter[i]
                joint_counter[i] = 0
        if cells:
            more = (
                "" if len(cells) <= _LOGGED_CELLS else " and %d more" % (len(cells) - _LOGGED_CELLS)
            )
            logger.warning(
                "%d of the %d rows asked for are not generated: the learned rules between "
                "categories forbid the rows of %s%s.",
                rows,
                rows + sum(joint_counter),
                "; ".join(cells[:_LOGGED_CELLS]),
                more,
            )

    def _synthesize_and_filter(
        self,
        joint_counter: List[int],
        joint_rules: List[GenericRule],
        sampled_ratio: float,
        max_n_prefetch: int,
        produce_nans: bool,
        expression_rules: Optional[List[Expression]] = None,
        generic_rules: Optional[List[GenericRule]] = None,
    ) -> Tuple[pd.DataFrame, List[int], List[GenericRule], float]:
        """One trial: generate a batch, transform and filter it, let each rule take its rows.

        ``joint_counter`` is decreased in place. Returns the rows taken (grouped by rule, in
        batch order), ``joint_counter``, ``joint_rules`` and the share of the batch taken.
        """
        check_arg("expression_rules", expression_rules, list, optional=True)
        check_arg("generic_rules", generic_rules, list, optional=True)
        n_added = 0
        n_prefetch = self._batch_size(sum(joint_counter), sampled_ratio, max_n_prefetch)

        df_synth = self.synthesizer.synthesize(num_rows=n_prefetch, produce_nans=produce_nans)
        for expression_rule in expression_rules or []:
            df_synth = expression_rule.apply(df_synth)
        for generic_rule in generic_rules or []:
            df_synth = generic_rule.filter(df_synth)

        parts: List[pd.DataFrame] = []
        for i in range(len(joint_rules)):
            if joint_counter[i] <= 0:
                continue
            matching = joint_rules[i].filter(df_synth)
            output_len = min(len(matching), joint_counter[i])
            parts.append(matching.iloc[:output_len])
            joint_counter[i] -= output_len
            n_added += output_len

        if n_added == 0:
            sampled_ratio = 1.0 / n_prefetch
        else:
            sampled_ratio = float(n_added) / n_prefetch
        return _concat_rows(parts, df_synth.iloc[:0]), joint_counter, joint_rules, sampled_ratio

    def _batch_size(self, n_missing: int, sampled_ratio: float, max_n_prefetch: int) -> int:
        """The rows to ask for: the missing rows over the last share of useful rows, capped."""
        n_prefetch = int(round(n_missing / sampled_ratio))
        if self._synthesis_batch_size:
            n_prefetch = min(n_prefetch, self._synthesis_batch_size)
        n_prefetch = min(n_prefetch, max_n_prefetch)
        # Rows taken for several overlapping rules can push the ratio to 2 or more, so that a
        # last missing row rounds to an empty batch: ask for one row at least.
        return max(n_prefetch, 1)
