"""PersonNameModel: new people's names for a column of first, last or full names.

A column of names (see :mod:`vantelo.model.name_columns`) is not learned as a distribution of its
values: the model writes new names with the person model's generators
(:class:`~vantelo.model.models.person_values.PersonValueGenerators` over Faker's person
providers) in the column's locales, and learns only the column's form:

- its part: first names, last names, or full names written "First Last", "Last, First" or
  "Last First";
- its letter case (as generated, upper case or lower case; for full names the given and the
  family part each), the share of given names written as initials ("J.", "J" without a dot)
  and, for full names, the share with a middle initial;
- how often its names repeat (a director of several films): new names repeat as often;
- the share of female first names, used when the table has no gender column; with one, each
  row's first name follows the row's generated gender.

A generated name equal to a name found fewer than ``min_count`` times in the column is drawn
again (a keyed filter of those names is stored, not the names), so a rare, identifying name
never comes back; common names ("Smith", "John") may. A last-name column beside a first-name
column also keeps a filter of the rows' rare pairs, and :meth:`PersonNameModel.settle_joined`
draws a last name again where a generated row's pair is one of them. Values come back in the
column's dtype with missing values at its share.
"""

from __future__ import annotations

import logging
import re
from collections import Counter
from typing import Any, Dict, List, Optional, Sequence

import numpy as np
import pandas as pd

from vantelo.config import PersonModelConfig
from vantelo.metadata.base.meta import Meta
from vantelo.metadata.value.categorical import String
from vantelo.model.base import DiscreteModel
from vantelo.model.models._counts import checked_count
from vantelo.model.models._missing import _is_missing
from vantelo.model.models._stored_state import check_draw
from vantelo.model.models.gender import GenderModel
from vantelo.model.models.person_values import PersonValueGenerators
from vantelo.model.name_columns import PARTS, column_name_part, content_shares, name_locales
from vantelo.util.locale.locale import Provider, get_country_to_provder_map, valid_locales
from vantelo.util.name_tables import is_initials, name_tables, name_words
from vantelo.util.typecheck import check_arg
from vantelo.util.value_filter import ValueFilter

__all__ = ["PersonNameModel"]

logger = logging.getLogger(__name__)

_ORDERS = ("first last", "last, first", "last first")
_CASES = ("as generated", "upper", "lower")
# Rounds of drawing a row's name again before two names are joined by a hyphen.
_MAX_ROUNDS = 30
# The least share of upper-case (lower-case) values for the column to be written so.
_MIN_CASE_SHARE = 0.8
_LETTER = re.compile(r"[^\W\d_]")
# How many of the most common repeat counts of the column's names are kept.
_MAX_REPEAT_COUNTS = 200

# The learned form, with the plain type of each entry of the dictionary form.
_FORM_TYPES: Dict[str, type] = {
    "order": str,
    "case": str,
    "family_case": str,
    "initials_share": float,
    "initials_dot": bool,
    "middle_share": float,
    "female_share": float,
    "repeat_counts": list,
    "column_dtype": str,
}


# Entries of the form that files written before they were learned lack, with the value that
# gives those files' names back as they were generated then.
_LATER_FORM: Dict[str, Any] = {"comma": ", ", "initials_joined": False}
_COMMAS = (", ", ",")

# The dtypes a name column comes back in: a text column, pandas' text dtype or categories (of
# the new names).
_DTYPES = ("object", "string", "category")


def _dtype_name(dtype: Any) -> str:
    if isinstance(dtype, pd.StringDtype):
        return "string"
    if isinstance(dtype, pd.CategoricalDtype):
        return "category"
    return "object"


def _match_key(text: str) -> str:
    """The form in which names are compared: words case-folded, without dots and commas, in
    sorted order, so "SMITH, John" meets "John Smith"."""
    return " ".join(sorted(w.strip(".").casefold() for w in name_words(text) if w.strip(".")))


def _share(flags: Sequence[bool]) -> float:
    return float(np.mean(flags)) if len(flags) else 0.0


def _case_of(texts: Sequence[str]) -> str:
    with_letters = [t for t in texts if _LETTER.search(t)]
    if not with_letters:
        return "as generated"
    if _share([t == t.upper() for t in with_letters]) >= _MIN_CASE_SHARE:
        return "upper"
    if _share([t == t.lower() for t in with_letters]) >= _MIN_CASE_SHARE:
        return "lower"
    return "as generated"


def _order_of(texts: Sequence[str]) -> str:
    """How full names are written: "last, first" when most hold a comma, "last first" when the
    last word is more often a known first name than the first word is."""
    if _share([", " in t or t.count(",") == 1 for t in texts]) >= 0.5:
        return "last, first"
    first = name_tables().all_first
    split = [name_words(t) for t in texts]
    split = [w for w in split if len(w) >= 2]
    leading = _share([w[0].casefold() in first for w in split])
    trailing = _share([w[-1].casefold() in first for w in split])
    return "last first" if trailing > leading else "first last"


def _family_words(text: str, order: str) -> List[str]:
    """The family-name words of a full name written in ``order``."""
    if order == "last, first":
        return name_words(text.split(",", 1)[0])
    words = name_words(text)
    return words[:1] if order == "last first" else words[-1:]


def _cased(text: str, case: str) -> str:
    if case == "upper":
        return text.upper()
    if case == "lower":
        return text.lower()
    return text


def _given_words(text: str, order: str) -> List[str]:
    """The given-name words of a full name written in ``order``."""
    if order == "last, first":
        return name_words(text.split(",", 1)[1]) if "," in text else name_words(text)[:1]
    words = name_words(text)
    if len(words) < 2:
        return words
    return words[1:] if order == "last first" else words[:-1]


def _joined_initials(word: str) -> bool:
    """Whether ``word`` is two or three initials written without a space ("L.H.")."""
    return is_initials(word) and " " not in word and sum(c.isalpha() for c in word) >= 2


def _comma_of(texts: Sequence[str]) -> str:
    """How names written "last, first" separate the two: ", " unless most write no space."""
    with_comma = [t for t in texts if "," in t]
    tight = _share([t.split(",", 1)[1][:1] not in (" ", "") for t in with_comma])
    return "," if tight > 0.5 else ", "


class PersonNameModel(PersonValueGenerators, DiscreteModel[String, str]):
    """New first, last or full names for a text column, in the column's form and locales.

    Args:
        meta: the ``String`` meta of the column.
        part: "first", "last" or "full"; None to read it from the column's name and values
            when fitted.
        gender_column: the table's gender column, whose generated value each row's first name
            follows (read from the ``conditions`` of :meth:`sample`); None for none.
        locales: the Faker locales of the names; None to choose them from the column's values
            when fitted.
        min_count: how often a name must occur in the column to be allowed back.
        first_name_column: for last names, the table's first-name column: no generated row's
            pair of first and last name is a pair found fewer than ``min_count`` times.

    Raises:
        TypeError: for arguments of the wrong type.
        ValueError: for an unknown part, an empty list of locales or one naming a locale
            without names of people (see ``valid_locales(Provider.PERSON)``), or ``min_count``
            below 1.
    """

    generates_new_values = True

    def __init__(
        self,
        meta: String,
        part: Optional[str] = None,
        gender_column: Optional[str] = None,
        locales: Optional[List[str]] = None,
        min_count: int = 5,
        first_name_column: Optional[str] = None,
    ) -> None:
        check_arg("part", part, str, optional=True)
        check_arg("gender_column", gender_column, str, optional=True)
        check_arg("first_name_column", first_name_column, str, optional=True)
        check_arg("min_count", min_count, int)
        if part is not None and part not in PARTS:
            raise ValueError("Argument 'part' must be one of %s, got %r." % (PARTS, part))
        if locales is not None:
            if type(locales) is tuple:
                locales = list(locales)
            check_arg("locales", locales, list)
            if not locales or not all(type(locale) is str for locale in locales):
                raise ValueError("Argument 'locales' must be a non-empty list of locale texts.")
            # A locale without names of people would leave rows no generator to draw from.
            known = set(valid_locales(Provider.PERSON))
            unknown = [locale for locale in dict.fromkeys(locales) if locale not in known]
            if unknown:
                raise ValueError(
                    "Argument 'locales' holds locales without names of people: %s."
                    % ", ".join(repr(locale)[:50] for locale in unknown[:10])
                )
        if min_count < 1:
            raise ValueError("Argument 'min_count' must be at least 1, got %d." % (min_count,))
        super().__init__(meta=meta)
        self.part = part
        self.gender_column = gender_column
        self.locales = locales
        self.min_count = min_count
        self.first_name_column = first_name_column
        self._form: Optional[Dict[str, Any]] = None
        # Filters of the rare names of every frame learned from, the latest first, and of the
        # rare pairs of first name and this last name.
        self._filters: List[ValueFilter] = []
        self._pair_filters: List[ValueFilter] = []
        self.country_to_provider_map: Dict[str, Any] = {}

    @property
    def default_locale(self) -> str:
        """The locale of rows whose locale has no generator: the first of ``locales``."""
        return self.locales[0] if self.locales else "en_US"

    # -- learning ---------------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> PersonNameModel:
        """Learn the column's part, locales, form, share of female names and the filter of its
        rare names from the column named after the model.

        Returns:
            The model itself.

        Raises:
            KeyError: when ``df`` has no column named after the model.
        """
        if self.name not in df.columns:
            raise KeyError("Column '%s' of the name model is not in the frame." % (self.name,))
        column = df[self.name]
        texts = [str(v).strip() for v in column.dropna().tolist() if str(v).strip()]
        distinct = sorted(set(texts))
        if self.part is None:
            self.part = self._read_part(distinct)
        if self.locales is None:
            self.locales = list(name_locales(distinct, self.part))
        form = self._learn_form(texts)
        counts = Counter(texts)
        repeats = Counter(counts.values())
        form["repeat_counts"] = sorted(
            [int(c), int(k)] for c, k in repeats.most_common(_MAX_REPEAT_COUNTS)
        )
        form["column_dtype"] = _dtype_name(column.dtype)
        rare = sorted({_match_key(t) for t, c in counts.items() if c < self.min_count})
        self._filters = [ValueFilter.from_texts(rare)]
        self._pair_filters = self._learn_pairs(df)
        self._form = form
        super().fit(df)
        logger.debug("Name model %s: %s names, form %s", self.name, self.part, form)
        return self

    def _pair_keys(self, df: pd.DataFrame) -> pd.Series:
        """The compared form of each row's first name and this column's name, where both are
        present."""
        pairs = df[[self.first_name_column, self.name]].dropna()
        return pd.Series(
            [_match_key("%s %s" % (a, b)) for a, b in pairs.itertuples(index=False)],
            index=pairs.index,
            dtype=object,
        )

    def _learn_pairs(self, df: pd.DataFrame) -> List[ValueFilter]:
        """The filter of the rows' rare (first name, last name) pairs, when the table has a
        first-name column beside this last-name column."""
        if self.part != "last" or self.first_name_column not in df.columns:
            return []
        counts = Counter(self._pair_keys(df).tolist())
        return [ValueFilter.from_texts(sorted(k for k, c in counts.items() if c < self.min_count))]

    def _read_part(self, distinct: List[str]) -> str:
        said = column_name_part(self.name)
        if said in PARTS:
            return str(said)
        shares = content_shares(distinct)
        if shares is not None:
            if shares.full >= 0.5:
                return "full"
            if shares.first > shares.last:
                return "first"
            if shares.last > 0:
                return "last"
        several = _share([len(name_words(t)) >= 2 for t in distinct])
        return "full" if several >= 0.5 else "last"

    def _learn_form(self, texts: List[str]) -> Dict[str, Any]:
        tables = name_tables()
        order = _order_of(texts) if self.part == "full" else "first last"
        if self.part == "first":
            given = [name_words(t) for t in texts]
        elif self.part == "full":
            given = [_given_words(t, order) for t in texts]
        else:
            given = []
        leading = [words[0] for words in given if words]
        initials = [is_initials(w) for w in leading]
        with_dot = [w.endswith(".") for w, flag in zip(leading, initials, strict=True) if flag]
        # Initials written as one word ("L.H.") are a given and a middle initial.
        joined = [_joined_initials(w) for w in leading]
        middle = (
            [len(words) >= 2 or _joined_initials(words[0]) for words in given if words]
            if self.part == "full"
            else []
        )
        known = [w.casefold() for w in leading if not is_initials(w)]
        female = sum(w in tables.all_female and w not in tables.all_male for w in known)
        male = sum(w in tables.all_male and w not in tables.all_female for w in known)
        if self.part == "full":
            case = _case_of([" ".join(words) for words in given if words])
            family_case = _case_of([" ".join(_family_words(t, order)) for t in texts])
        else:
            case = family_case = _case_of(texts)
        return {
            "order": order,
            "case": case,
            "family_case": family_case,
            "initials_share": _share(initials),
            "initials_dot": bool(not with_dot or _share(with_dot) >= 0.5),
            "middle_share": _share(middle),
            "female_share": female / (female + male) if female + male else 0.5,
            "comma": _comma_of(texts) if order == "last, first" else ", ",
            "initials_joined": bool(
                any(joined)
                and _share([j for j, m in zip(joined, middle, strict=False) if m]) >= 0.5
            ),
        }

    def update_model(self, df: pd.DataFrame) -> PersonNameModel:
        """Bring the meta up to date with further rows and learn the form from them; the names
        found rare in the earlier frames stay refused beside those of the new rows.

        Returns:
            The model itself.
        """
        super().update_model(df)
        earlier, earlier_pairs = list(self._filters), list(self._pair_filters)
        self.fit(df)
        self._filters.extend(earlier)
        self._pair_filters.extend(earlier_pairs)
        return self

    # -- generating -------------------------------------------------------------------------------

    def _given_genders(self, n: int, conditions: Optional[pd.DataFrame]) -> Optional[List[Any]]:
        """Each row's gender key from the table's generated gender column, when ``conditions``
        holds it (None for a value the gender patterns do not sort); else None."""
        column = self.gender_column
        if conditions is None or column is None or column not in conditions.columns:
            return None
        config = PersonModelConfig()
        female = re.compile(config.gender_female_regex, re.IGNORECASE)
        male = re.compile(config.gender_male_regex, re.IGNORECASE)
        keys: List[Any] = []
        for value in conditions[column].tolist()[:n]:
            text = "" if _is_missing(value) else str(value).strip()
            if female.fullmatch(text):
                keys.append(GenderModel.key_female)
            elif male.fullmatch(text):
                keys.append(GenderModel.key_male)
            else:
                keys.append(None)
        return keys + [None] * (n - len(keys))

    def _drawn_genders(self, n: int) -> List[str]:
        """``n`` gender keys drawn at the learned share of female names."""
        assert self._form is not None
        draws = np.random.random(n) < self._form["female_share"]
        return [GenderModel.key_female if d else GenderModel.key_male for d in draws.tolist()]

    def _pool_counts(self, n: int) -> np.ndarray:
        """How many rows each name of a pool of new names takes: counts drawn from the column's
        repeat counts until they cover ``n`` rows (the last one cut to fit)."""
        assert self._form is not None
        table = np.asarray(self._form["repeat_counts"], dtype=np.int64).reshape(-1, 2)
        values = np.minimum(table[:, 0], max(n, 1))
        # Each name's count drawn as the column's names have theirs.
        weights = table[:, 1].astype(np.float64)
        weights /= weights.sum()
        counts: List[int] = []
        covered = 0
        while covered < n:
            drawn = np.random.choice(values, size=max(16, (n - covered) // 2 + 1), p=weights)
            for count in drawn.tolist():
                counts.append(min(count, n - covered))
                covered += counts[-1]
                if covered >= n:
                    break
        return np.asarray(counts, dtype=np.int64)

    def _providers(self) -> Dict[str, Any]:
        """The generators of the model's locales, seeded from numpy's global random state so
        that a seeded run gives the same names."""
        locales = self.locales or [self.default_locale]
        if set(self.country_to_provider_map) != set(locales):
            self.country_to_provider_map = get_country_to_provder_map(locales, Provider.PERSON)
        for provider in self.country_to_provider_map.values():
            provider.seed_instance(int(np.random.randint(0, 2**31 - 1)))
        return self.country_to_provider_map

    def _draw(self, genders: List[Any]) -> List[str]:
        """One name per gender key, in the column's form."""
        assert self._form is not None
        form = self._form
        n = len(genders)
        providers = self._providers()
        locales = pd.Series(np.random.choice(list(providers), size=n), dtype=object)
        first = self.generate_first_names(
            gender_conditions=pd.Series(genders, dtype=object), country_conditions=locales
        )
        last = self.generate_last_names(firstnames=first, country_conditions=locales)
        initials = np.random.random(n) < form["initials_share"]
        middles = np.random.random(n) < form["middle_share"]
        middle_letters = np.random.randint(0, 26, size=n)
        dot = "." if form["initials_dot"] else ""
        names: List[str] = []
        for i in range(n):
            given = str(first.iloc[i]) if not pd.isna(first.iloc[i]) else "A"
            family = str(last.iloc[i]) if not pd.isna(last.iloc[i]) else "Smith"
            if initials[i]:
                given = given[:1].upper() + dot
            given = _cased(given, form["case"])
            family = _cased(family, form["family_case"])
            if self.part == "first":
                names.append(given)
                continue
            if self.part == "last":
                names.append(family)
                continue
            if middles[i]:
                letter = _cased(chr(ord("A") + int(middle_letters[i])), form["case"])
                joined = initials[i] and form["initials_joined"]
                given = ("%s%s%s" if joined else "%s %s%s") % (given, letter, dot)
            if form["order"] == "last, first":
                names.append("%s%s%s" % (family, form["comma"], given))
            elif form["order"] == "last first":
                names.append("%s %s" % (family, given))
            else:
                names.append("%s %s" % (given, family))
        return names

    def _known(self, names: Sequence[str]) -> np.ndarray:
        """Whether each name may be a rare name of the column (by the filters)."""
        keys = [_match_key(name) for name in names]
        hits = np.zeros(len(keys), dtype=bool)
        if keys:
            for value_filter in self._filters:
                hits |= np.asarray(value_filter.contains(keys), dtype=bool)
        return hits

    def _pooled(self, n: int, gender: Optional[str]) -> List[str]:
        """``n`` names from a pool of new names that repeat as the column's names repeat (a
        director of several films); the pool's names of ``gender``, or each of a gender drawn
        at the learned share when None."""
        counts = self._pool_counts(n)
        size = len(counts)
        pool = self._new_names([gender] * size if gender else self._drawn_genders(size))
        rows = np.repeat(np.arange(size), counts)
        np.random.shuffle(rows)
        return [pool[i] for i in rows.tolist()]

    def _new_names(self, genders: List[Any]) -> List[str]:
        """One new name per gender key, none a rare name of the column: a name the filters know
        is drawn again, and after ``_MAX_ROUNDS`` rounds joined to a second family name."""
        names = self._draw(genders)
        known = self._known(names)
        for _ in range(_MAX_ROUNDS):
            rows = np.flatnonzero(known)
            if rows.size == 0:
                return names
            redrawn = self._draw([genders[i] for i in rows.tolist()])
            for row, name in zip(rows.tolist(), redrawn, strict=True):
                names[row] = name
            known[rows] = self._known(redrawn)
        rows = np.flatnonzero(known)
        if rows.size:
            extra = self._draw([genders[i] for i in rows.tolist()])
            for row, name in zip(rows.tolist(), extra, strict=True):
                names[row] = names[row] + "-" + name.split()[-1]
        return names

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """Draw ``n`` new names (numpy's global random state seeds the generators).

        Args:
            n: the number of rows.
            produce_nans: whether rows are made missing at the column's missing share.
            conditions: the generated rows of the table; its gender column, when the model has
                one, sets each row's gender.

        Returns:
            A new frame with one column, named after the model, indexed 0 .. n - 1.

        Raises:
            TypeError: when ``n`` is not exactly an int.
            ValueError: when ``n`` is negative.
            ModelNotFittedError: when the model was not fitted.
        """
        check_draw(n, self._form)
        genders = self._given_genders(n, conditions)
        if not self._form["repeat_counts"]:
            names = self._new_names(genders if genders is not None else self._drawn_genders(n))
        elif genders is None:
            names = self._pooled(n, None)
        else:
            # Rows of each given gender share a pool of names of that gender.
            names = [""] * n
            keys = pd.Series(genders, dtype=object).fillna("")
            for key, rows in keys.groupby(keys).groups.items():
                pooled = self._pooled(len(rows), key or None)
                for row, name in zip(rows.tolist(), pooled, strict=True):
                    names[row] = name
        sr = pd.Series(names, name=self.name, dtype=object)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        if self._form["column_dtype"] != "object":
            sr = sr.astype(self._form["column_dtype"])
        return sr.to_frame()

    def settle_joined(self, df: pd.DataFrame) -> None:
        """In the joined generated rows ``df``, draw this column's last name again in every row
        whose first and last name together name a rare person of the table (in place)."""
        if not self._pair_filters or self._form is None:
            return
        if self.first_name_column not in df.columns or self.name not in df.columns:
            return
        column = df[self.name].astype(object)
        work = pd.DataFrame({self.first_name_column: df[self.first_name_column], self.name: column})
        for _ in range(_MAX_ROUNDS + 1):
            keys = self._pair_keys(work)
            hits = np.zeros(len(keys), dtype=bool)
            for value_filter in self._pair_filters:
                hits |= np.asarray(value_filter.contains(keys.tolist()), dtype=bool)
            labels = keys.index[hits]
            if len(labels) == 0:
                break
            work.loc[labels, self.name] = self._new_names(self._drawn_genders(len(labels)))
        settled = work[self.name]
        if self._form["column_dtype"] != "object":
            settled = settled.astype(self._form["column_dtype"])
        df[self.name] = settled

    # -- summaries and dictionary form ------------------------------------------------------------

    def diagnostics(self) -> Dict[str, Any]:
        """The base diagnostics with "part", "locales" and the learned "form"."""
        d = super().diagnostics()
        d["part"] = self.part
        d["locales"] = None if self.locales is None else list(self.locales)
        d["form"] = None if self._form is None else dict(self._form)
        return d

    def get_weights(self) -> Dict[str, Any]:
        """The learned form ("form"), the filters of rare names ("filters") and of rare pairs of
        first and last name ("pair_filters"); nothing while unfitted."""
        if self._form is None:
            return {}
        return {
            "form": dict(self._form),
            "filters": [f.to_dict() for f in self._filters],
            "pair_filters": [f.to_dict() for f in self._pair_filters],
        }

    def to_dict(self) -> Dict[str, Any]:
        """The model base's dictionary, the meta's categories left out (no name is stored)."""
        d = super().to_dict()
        if "categories" in d["meta"]:
            d["meta"]["categories"] = None
        return d

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> PersonNameModel:
        """Rebuild a name model from its dictionary; without a learned form it is unfitted.

        Raises:
            TypeError: when ``d``, its meta or a stored entry has the wrong type.
            KeyError: when "meta" (or the meta's "class_name") is missing.
            ValueError: when the stored form is incomplete or out of range.
        """
        check_arg("d", d, dict)
        meta_dict = d["meta"]
        check_arg("meta", meta_dict, dict)
        meta = Meta.from_name_and_dict(meta_dict["class_name"], meta_dict)
        kwargs = {name: d[name] for name in cls._init_parameters() if name in d}
        model = cls(meta=meta, **kwargs)
        if "form" not in d:
            return model
        form = d["form"]
        check_arg("form", form, dict)
        for name, expected in _FORM_TYPES.items():
            if name not in form:
                raise ValueError("Stored name model %s lacks %s." % (meta.name, name))
            check_arg(name, form[name], expected)
        for name in ("initials_share", "middle_share", "female_share"):
            if not 0.0 <= form[name] <= 1.0:
                raise ValueError("Stored %s of a name model must lie in [0, 1]." % (name,))
        if (
            form["order"] not in _ORDERS
            or form["case"] not in _CASES
            or form["family_case"] not in _CASES
        ):
            raise ValueError("Stored name model %s has an unknown form." % (meta.name,))
        if len(form["repeat_counts"]) > _MAX_REPEAT_COUNTS:
            raise ValueError(
                "Stored repeat_counts of a name model hold more than %d pairs."
                % (_MAX_REPEAT_COUNTS,)
            )
        for row in form["repeat_counts"]:
            check_arg("repeat_counts entry", row, list)
            if len(row) != 2 or not all(type(v) is int and v > 0 for v in row):
                raise ValueError("Stored repeat_counts of a name model must be pairs of counts.")
            for value in row:
                checked_count(value, "A stored repeat count of a name model")
        if form["column_dtype"] not in _DTYPES:
            raise ValueError("Stored column_dtype of a name model must be one of %s." % (_DTYPES,))
        if model.part is None:
            raise ValueError("Stored name model %s has no part." % (meta.name,))
        stored = d.get("filters", [])
        check_arg("filters", stored, list)
        model._filters = [ValueFilter.from_dict(f) for f in stored]
        stored_pairs = d.get("pair_filters", [])
        check_arg("pair_filters", stored_pairs, list)
        model._pair_filters = [ValueFilter.from_dict(f) for f in stored_pairs]
        for name, default in _LATER_FORM.items():
            check_arg(name, form.get(name, default), type(default))
        if form.get("comma", ", ") not in _COMMAS:
            raise ValueError("Stored comma of a name model must be one of %s." % (_COMMAS,))
        model._form = {name: form[name] for name in _FORM_TYPES}
        model._form.update({name: form.get(name, default) for name, default in _LATER_FORM.items()})
        model._fitted = True
        return model
