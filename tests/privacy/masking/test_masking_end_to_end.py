import importlib.util
import re

import numpy as np
import pandas as pd
import pytest

from vantelo.privacy.masking import FormatPreservingMask, MaskingFactory

_MISSING = [
    module
    for module in ("tembrel", "redaction")
    if importlib.util.find_spec("vantelo.privacy.masking." + module) is None
]

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(
        bool(_MISSING),
        reason="needs vantelo.privacy.masking.%s" % ", ".join(_MISSING),
    ),
]

ROWS = 10_000
CODE_PATTERN = r"[A-Z]\d{6}"
LOWER, UPPER = 3, 10


@pytest.fixture(scope="module")
def patients():
    rng = np.random.default_rng(20)
    patient = rng.integers(0, 1_500, size=ROWS)
    visits = pd.Timestamp("2019-01-01") + pd.to_timedelta(rng.integers(0, 1_500, ROWS), unit="D")
    domains = np.array(["example.org", "mail.example.com", "clinic.net"])
    return pd.DataFrame(
        {
            "patient": ["P%04d" % p for p in patient],
            "visit": visits.strftime("%d/%m/%Y"),
            "code": ["A%06d" % i for i in rng.permutation(ROWS)],
            "income": rng.lognormal(10, 0.5, ROWS).round(2),
            "email": [
                "user.%d@%s" % (i, domains[i % 3]) for i in rng.integers(0, 10**6, size=ROWS)
            ],
            "card": ["%016d" % n for n in rng.integers(10**15, 10**16 - 1, size=ROWS)],
            "note": ["follow-up visit %d, all well" % i for i in range(ROWS)],
            "ward": rng.choice(["north", "south", "east"], size=ROWS),
        }
    )


@pytest.fixture(scope="module")
def masked(patients):
    from vantelo.privacy.masking.redaction import patterns

    config = {
        "tembrel": [
            {
                "name": "visit",
                "entity_col": "patient",
                "lower_bound": LOWER,
                "upper_bound": UPPER,
                "maintain_order": True,
            }
        ],
        "ostrivan": [{"name": "code", "pattern": CODE_PATTERN, "seed": 5}],
        "rounding": [{"name": "income", "bins": 10}],
        "redaction_email": [{"name": "email", **patterns["email"]}],
        "redaction_card": [{"name": "card", **patterns["credit_card"]}],
        "typo": [{"name": "note", "typo_rate": 0.2, "seed": 8}],
    }
    before = patients.copy()
    transformer = MaskingFactory().create_masks(patients, config)
    out = transformer.fit(patients).transform(patients)
    pd.testing.assert_frame_equal(patients, before)
    return transformer, out


def test_masks_in_frame_order(masked):
    transformer, _ = masked
    assert [(type(m).__name__, m.name) for m in transformer.transformers] == [
        ("IdentityMask", "patient"),
        ("DateShiftMask", "visit"),
        ("FormatPreservingMask", "code"),
        ("RoundingMask", "income"),
        ("RedactionMask", "email"),
        ("RedactionMask", "card"),
        ("TypoMask", "note"),
        ("IdentityMask", "ward"),
    ]


def test_dates_move_within_the_bounds_keeping_each_patients_order(patients, masked):
    _, out = masked
    original = pd.to_datetime(patients["visit"], format="%d/%m/%Y")
    shifted = pd.to_datetime(out["visit"])
    assert shifted.notna().all()
    days = (shifted - original) / pd.Timedelta(days=1)
    assert days.between(-LOWER, UPPER).all()
    assert (days == days.round()).all()
    frame = pd.DataFrame({"patient": patients["patient"], "o": original, "s": shifted})
    for _, group in frame.groupby("patient"):
        ordered = group.sort_values("o", kind="stable")
        assert ordered["s"].is_monotonic_increasing


def test_codes_match_the_pattern_and_invert(patients, masked):
    transformer, out = masked
    assert all(re.fullmatch(CODE_PATTERN, code) for code in out["code"])
    assert out["code"].nunique() == ROWS
    (mask,) = [m for m in transformer.transformers if isinstance(m, FormatPreservingMask)]
    back = mask.inverse_transform(out[["code"]].copy())
    assert back["code"].tolist() == patients["code"].tolist()


def test_income_has_ten_labels(masked):
    _, out = masked
    assert out["income"].nunique() == 10
    assert not (out["income"] == "nan").any()


def test_emails_keep_only_their_domain(patients, masked):
    _, out = masked
    domains = patients["email"].str.split("@").str[1]
    assert (out["email"] == "***@" + domains).all()


def test_cards_keep_their_last_four_digits(patients, masked):
    _, out = masked
    assert (out["card"] == "*" * 12 + patients["card"].str[-4:]).all()


def test_a_fifth_of_the_notes_change(patients, masked):
    _, out = masked
    assert int((out["note"] != patients["note"]).sum()) == 2_000


def test_the_unlisted_columns_pass_through(patients, masked):
    _, out = masked
    assert list(out.columns) == list(patients.columns)
    pd.testing.assert_series_equal(out["ward"], patients["ward"])
    pd.testing.assert_series_equal(out["patient"], patients["patient"])
