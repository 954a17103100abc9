"""The sections of the fidelity report that follow its own (or run alone): whole-number codes
(:mod:`fidelity_whole_numbers`), what a row holds together (:mod:`fidelity_within_rows`), text
kinds (:mod:`fidelity_texts`) and one-hot groups and sums (:mod:`fidelity_row_rules`). The
report (``bench_fidelity.py``) registers their options, asks whether one runs alone, and runs
the others after its own sections."""

import argparse
from typing import Any, Callable, Dict, Optional

import fidelity_whole_numbers
import fidelity_within_rows


def add_arguments(parser: argparse.ArgumentParser, iterations: Callable[[str], Any]) -> None:
    """The sections' options, ``iterations`` reading a count or "None"."""
    fidelity_whole_numbers.add_arguments(parser, iterations)
    parser.add_argument(
        "--row-rules", action="store_true", help="also the section of one-hot groups and sums"
    )
    parser.add_argument("--row-rules-iterations", type=int, default=500)
    parser.add_argument("--texts", action="store_true", help="add the sections of text kinds")
    parser.add_argument("--texts-only", action="store_true", help="only the text kinds")
    fidelity_within_rows.add_arguments(parser)


def run_alone(
    args: argparse.Namespace,
    results: Dict[str, Any],
    learn: Callable[..., Any],
    print_section: Callable[..., None],
    jsonable: Callable[[Any], Any],
) -> Optional[int]:
    """The exit code of the section asked to run alone, or None when none is."""
    if args.texts_only:
        from fidelity_texts import text_kinds

        return text_kinds(args, print_section)
    if args.within_rows == "only":
        return fidelity_within_rows.run_alone(args, jsonable)
    if args.whole_numbers == "only":
        return fidelity_whole_numbers.run(args, results, learn, print_section, jsonable)
    return None


def run_row_rules(args: argparse.Namespace, results: Dict[str, Any], print_section) -> None:
    """The section of one-hot groups and sums, when asked for."""
    if not args.row_rules:
        return
    import fidelity_row_rules

    print()
    print("learning the tables of one-hot groups and sums ...")
    rows = fidelity_row_rules.section(args.row_rules_iterations, seed=args.seed)
    results["sections"][fidelity_row_rules.TITLE] = rows
    print_section(fidelity_row_rules.TITLE, fidelity_row_rules.TARGET, rows)


def run_after(
    args: argparse.Namespace,
    results: Dict[str, Any],
    learn: Callable[..., Any],
    print_section: Callable[..., None],
) -> None:
    """The sections of what a row holds and of whole-number codes, when asked for."""
    if args.within_rows == "yes":
        results["within_rows"] = fidelity_within_rows.run(
            args.data, args.within_iterations, args.seed
        )
    if args.whole_numbers == "also":
        fidelity_whole_numbers.run(args, results, learn, print_section)


def run_texts(args: argparse.Namespace, print_section: Callable[..., None]) -> None:
    """The sections of text kinds, when asked for beside the report."""
    if args.texts:
        from fidelity_texts import text_kinds

        text_kinds(args, print_section)
