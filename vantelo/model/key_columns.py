"""Which columns are keys and which are free text, read from their extracted metas.

Both kinds must not be learned as a distribution of their values, since every value drawn would
be a real identifier or a real text; the model factory gives them models that generate new
values instead. The tests, on a column's meta (its categories, row count and missing share):

- a *text key*: at least ``min_identifier_rows`` present rows, (almost) every present value
  distinct (at least ``KEY_DISTINCT_SHARE`` of them) and (almost) no value holding white space:
  "C0042", "N123AB", an e-mail address, a UUID. A column whose name says it holds places,
  teams, species or other things ("city", "Department", "team"; the words that keep a column
  from being taken for people's names, :func:`~vantelo.model.name_columns.
  column_name_part_is_other`) and not that it is a key ("city_id") is a key only when most of
  its values look like codes: they hold digits or other characters than letters, hyphens and
  apostrophes, a lower-case letter followed by an upper-case one, or a run of letters without
  a vowel ("ST042", "a.b@x.org", "xKpQz", "LHR"). One-word place names ("Kowno", "Cote-d'Or")
  stay categories;
- *repeating entity ids*: a text column of more distinct values than the square root of the
  present rows, each repeating (fewer than ``KEY_DISTINCT_SHARE`` of the rows distinct) a few
  times (at most ``ENTITY_MAX_MEAN_ROWS`` rows per value on average: a player per season, a
  patient per visit; a label of a few hundred items over many thousand rows stays a category),
  whose values have a key's form: no white space, letters and digits together ("ansonca01")
  or, under a key's name, any run of letters, digits, "_", "-" and ".". Under a name that
  says the column holds things (``species``, ``city``, ``product``: the words of
  :func:`names_things`) a key's name is needed too: 400 species codes "sp000".."sp399" over
  8,000 rows stay categories, linked with the columns they determine;
- a *whole-number key*: a column whose name says it is a key ("id", "customer_id",
  "CustomerId", "order_no", "ref", a word ending in "id" without a separator: "PID",
  "familyid", "userid", but no ordinary word that ends so: "paid", "valid") and whose present
  values are (almost) all distinct or repeat as entity ids do; or a column that counts the
  rows in steps of one from 0 or 1; or a column of repeating entity ids under any name but
  one of a measurement (``age``, ``score``, ``count``, ``rank``: the words of
  :func:`names_measurement`) that the table's extractor found to tell every row apart with a
  year or another counter, with a column that never varies within its values (its meta's
  ``entity_counter``: a firm code ``fcode`` over years, a person number ``nr``, a
  ``county``). A column that counts in another way (years 1990..2020, scores in steps of
  3) is a counter, not a key: its values are drawn within its range; a measurement whose values
  happen to differ is not one either;
- *free text*: more distinct values than the square root of the present rows (and more than the
  settings' ``max_num_categories``), most of them holding white space, and either half the
  values distinct or four words to a value on average: notes, comments, descriptions. A column
  of a few hundred city names with spaces stays a column of categories. And the word model
  must have words to learn: at least 10 words found in ``min_value_count`` or more distinct
  texts. A small table's place names or initials (a few dozen values sharing hardly a word)
  stay categories: a word model of two or three words would write the same few texts for
  every row. Texts that are (almost) all distinct stay free text all the same when they are
  notes (four words on average) or at least 100 of them: as categories each row's own text
  would come back. A small table's list of things (83 animals, 63 neighbourhoods) stays a
  column of categories.

Only plain text metas and whole-number metas are looked at; metas the user built (patterns,
groups of columns, people, addresses) keep their own models.
"""

from __future__ import annotations

import math
import re
from typing import Any, Dict, List, Optional, Tuple

import pandas as pd

from vantelo.config import ModelBuilderConfig
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.model.name_columns import column_name_part_is_other
from vantelo.util.entity_groups import ENTITY_MAX_MEAN_ROWS, repeats_as_entity_ids

__all__ = [
    "ENTITY_MAX_MEAN_ROWS",
    "KEY_DISTINCT_SHARE",
    "counts_rows",
    "holds_key_values",
    "is_entity_id",
    "meta_holds_key_values",
    "is_free_text",
    "counted_entity_ids",
    "names_measurement",
    "is_text_key",
    "is_whole_number_key",
    "looks_like_key_name",
    "names_things",
]

#: The least share of distinct values among the present values of a key column.
KEY_DISTINCT_SHARE = 0.95
# The most values with white space in a text key, and the least in free text (shares).
_KEY_MAX_SPACED_SHARE = 0.05
_TEXT_MIN_SPACED_SHARE = 0.5
_TEXT_MIN_DISTINCT_SHARE = 0.5
_TEXT_MIN_MEAN_WORDS = 4.0
# The fewest words a free-text column's word model must be able to learn (words found in at
# least ``min_value_count`` distinct texts) to write varied texts.
_TEXT_MIN_LEARNABLE_WORDS = 10
# The fewest present rows of (almost) all-distinct short texts that stay free text without words
# to learn.
_TEXT_MIN_DISTINCT_ROWS = 100
# How many categories the share of white space is read from (an even selection of them).
_MAX_LOOKED_AT = 20_000

# Words that make a key's name wherever they stand, and words that do only as the last word
# after another ("order_no", "AccountNumber", but not "number_of_children").
_KEY_WORDS = frozenset({"id", "ids", "key", "pk", "uuid", "guid", "identifier", "ref", "serial"})
_TRAILING_KEY_WORDS = frozenset({"no", "nr", "num", "number"})
# Short words that are ids written without a separator: a process, user, object or session id.
_ID_ACRONYMS = frozenset({"pid", "uid", "oid", "sid", "pids", "uids", "oids", "sids"})
# Ordinary words that end in "id" (or "ids" for their plural): never read as "<something> id".
_WORDS_ENDING_IN_ID = frozenset(
    """
    acid acrid aforesaid afraid alkaloid amid amyloid android aneroid annelid antacid aphid
    arachnid arid asteroid avid avoid bicuspid braid candid carotid celluloid colloid covid cupid
    cuspid david deltoid devoid droid druid ellipsoid euclid eyelid fervid fetid fibroid flaccid
    florid fluid forbid frigid gelid gravid grid hemorrhoid horrid humanoid humid hybrid ibid
    inlaid insipid intrepid invalid laid limpid lipid liquid livid lucid lurid madrid maid medicaid
    mermaid mislaid morbid opioid orchid outbid overbid overpaid ovid ovoid paid pallid paranoid
    parotid pellucid phospholipid placid plaid postpaid prepaid putrid pyramid quid rabid raid
    rancid rapid redid repaid rheumatoid rigid said semisolid skid slid solid sordid spheroid
    splendid squalid squid staid steroid stolid stupid tabloid tepid thyroid timid torpid torrid
    trapezoid turbid turgid typhoid underbid underpaid undid unpaid valid vapid viscid vivid void
    """.split()
)
# The form of an entity id: letters, digits and a few joining characters, without white space.
_ID_CHARACTERS = r"[0-9A-Za-z_.\-]+"
# The least share of an entity id column's values in that form, and holding letters and digits.
_ENTITY_FORM_SHARE = 0.95
_ENTITY_MIXED_SHARE = 0.9
_CAMEL = re.compile(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])")
_NOT_ALNUM = re.compile(r"[^0-9a-zA-Z]+")
# The form of a word or a name of a few words: letters joined by hyphens, apostrophes or spaces,
# perhaps ending in a period ("Kowno", "Cote-d'Or", "Ste."); and what marks a word as a code:
# an upper-case letter after a lower-case one, or a run of two or more letters without a vowel.
_WORD_TEXT = re.compile(r"[^\W\d_]+(?:[-'\u2019 ][^\W\d_]+)*\.?")
_CASE_INSIDE = re.compile(r"[a-z][A-Z]")
_NO_VOWEL = re.compile(r"(?<![^\W\d_])[b-df-hj-np-tv-xzB-DF-HJ-NP-TV-XZ]{2,}(?![^\W\d_])")
# The least share of the values of a column named for things that must look like codes for a key.
_CODE_SHARE = 0.5
# "IDs" is one word ("UserIDs"), not "I" and "Ds".
_PLURAL_IDS = re.compile(r"IDs(?![a-z])")


def _ends_in_id(word: str) -> bool:
    """Whether a lower-case word is an id written without a separator: "userid", "familyid",
    "townids" (at least two letters before "id" or "ids") or "pid", "uid", "oid", "sid"; not an
    ordinary word that ends so ("paid", "valid", "lipids")."""
    if word in _ID_ACRONYMS:
        return True
    singular = word[:-1] if word.endswith("ids") else word
    return (
        singular.endswith("id")
        and len(singular) >= 4
        and singular[:-2].isalpha()
        and singular not in _WORDS_ENDING_IN_ID
    )


def looks_like_key_name(name: Any) -> bool:
    """Whether a column name says the column is a key: a word such as "id", "key" or "ref"
    standing on its own in the name ("user_id", "CustomerID", "ref"), a word that ends in
    "id" without a separator ("PID", "userid", "familyid"; not "paid" or "valid"), or "no",
    "nr", "num" or "number" as its last word after another ("order no", "AccountNumber")."""
    spaced = _CAMEL.sub("_", _PLURAL_IDS.sub("Ids", str(name)))
    words = [w for w in _NOT_ALNUM.split(spaced.lower()) if w]
    if any(word in _KEY_WORDS or _ends_in_id(word) for word in words):
        return True
    return len(words) > 1 and words[-1] in _TRAILING_KEY_WORDS


def _present_rows(meta: Any) -> Optional[float]:
    try:
        num_rows = meta.num_rows
        nan_freq = meta.nan_freq
    except MetaNotExtractedError:
        return None
    if num_rows is None or nan_freq is None:
        return None
    return float(num_rows) * (1.0 - float(nan_freq))


def _categories(meta: Any) -> Optional[List[Any]]:
    try:
        return list(meta.categories)
    except (MetaNotExtractedError, TypeError):
        return None


def _looked_at(categories: List[Any]) -> pd.Series:
    """An even selection of at most ``_MAX_LOOKED_AT`` categories, as texts (no random draw, so
    that building models leaves numpy's random state alone)."""
    if len(categories) > _MAX_LOOKED_AT:
        stride = len(categories) / _MAX_LOOKED_AT
        categories = [categories[int(i * stride)] for i in range(_MAX_LOOKED_AT)]
    return pd.Series([str(c) for c in categories], dtype=object)


def _mostly_distinct(distinct: int, present: float) -> bool:
    return present > 0 and distinct >= KEY_DISTINCT_SHARE * present


def holds_key_values(values: pd.Series) -> bool:
    """Whether a column's present values are those of a key: at least two of them, and (almost)
    every one distinct. Models that draw from a pattern read it from the training column."""
    present = values.dropna()
    return len(present) > 1 and _mostly_distinct(int(present.nunique()), float(len(present)))


def meta_holds_key_values(meta: Any) -> bool:
    """:func:`holds_key_values` read from an extracted meta: its categories against its present
    rows."""
    present = _present_rows(meta)
    categories = _categories(meta)
    if present is None or categories is None or present <= 1:
        return False
    return _mostly_distinct(len(categories), present)


def _identifier_counts(meta: Any, config: ModelBuilderConfig) -> Optional[Tuple[float, List[Any]]]:
    """The present rows and the categories of a column with enough rows to hold identifiers,
    or None."""
    present = _present_rows(meta)
    categories = _categories(meta)
    if present is None or categories is None or present < config.min_identifier_rows:
        return None
    return present, categories


def _looks_like_code(text: str) -> bool:
    """Whether a text looks like a code rather than a word (see the module description)."""
    return (
        _WORD_TEXT.fullmatch(text) is None
        or _CASE_INSIDE.search(text) is not None
        or _NO_VOWEL.search(text) is not None
    )


def names_things(name: Any) -> bool:
    """Whether a column's name says it holds places, teams, species or other things, and not
    that it is a key ("city", "team_name", but not "city_id")."""
    return column_name_part_is_other(name) and not looks_like_key_name(name)


def is_text_key(meta: Any, config: ModelBuilderConfig) -> bool:
    """Whether a text column is a key (see the module description)."""
    counts = _identifier_counts(meta, config)
    if counts is None:
        return False
    present, categories = counts
    if not _mostly_distinct(len(categories), present):
        return False
    texts = _looked_at(categories)
    if float(texts.str.contains(r"\s", regex=True).mean()) > _KEY_MAX_SPACED_SHARE:
        return False
    if names_things(meta.name):
        return float(texts.map(_looks_like_code).mean()) >= _CODE_SHARE
    return True


def is_free_text(meta: Any, config: ModelBuilderConfig) -> bool:
    """Whether a text column is free text (see the module description)."""
    present = _present_rows(meta)
    categories = _categories(meta)
    if present is None or categories is None or present <= 0:
        return False
    distinct = len(categories)
    if distinct <= max(math.sqrt(present), config.max_num_categories):
        return False
    texts = _looked_at(categories)
    if float(texts.str.contains(r"\s", regex=True).mean()) < _TEXT_MIN_SPACED_SHARE:
        return False
    mean_words = float(texts.str.split().str.len().mean())
    if distinct < _TEXT_MIN_DISTINCT_SHARE * present and mean_words < _TEXT_MIN_MEAN_WORDS:
        return False
    if _mostly_distinct(distinct, present) and (
        present >= _TEXT_MIN_DISTINCT_ROWS or mean_words >= _TEXT_MIN_MEAN_WORDS
    ):
        # Every row's own text (notes, or many short texts): drawn as a category it would
        # come back whole.
        return True
    return _learnable_words(texts, config.min_value_count) >= _TEXT_MIN_LEARNABLE_WORDS


def _learnable_words(texts: pd.Series, min_count: int) -> int:
    """How many words the word model of free text could learn from the texts: the words found
    in at least ``min_count`` distinct texts (so in at least as many rows), counted up to
    ``_TEXT_MIN_LEARNABLE_WORDS``."""
    found: Dict[str, int] = {}
    learnable = 0
    for text in texts.tolist():
        for word in set(text.split()):
            count = found.get(word, 0) + 1
            found[word] = count
            if count == min_count:
                learnable += 1
                if learnable >= _TEXT_MIN_LEARNABLE_WORDS:
                    return learnable
    return learnable


def is_entity_id(meta: Any, config: ModelBuilderConfig) -> bool:
    """Whether a text column holds repeating entity ids (see the module description)."""
    counts = _identifier_counts(meta, config)
    if counts is None:
        return False
    present, categories = counts
    if not repeats_as_entity_ids(len(categories), present):
        return False
    texts = _looked_at(categories)
    if float(texts.str.fullmatch(_ID_CHARACTERS).mean()) < _ENTITY_FORM_SHARE:
        return False
    if looks_like_key_name(meta.name):
        return True
    if column_name_part_is_other(meta.name):
        # Codes of species, products or teams repeat over the rows as categories do; only a
        # key's name makes them ids.
        return False
    mixed = texts.str.contains(r"[0-9]") & texts.str.contains(r"[A-Za-z]")
    return float(mixed.mean()) >= _ENTITY_MIXED_SHARE


# Names under which a column counting its rows is a row number (the index a frame was saved
# with, say), once lower-cased and stripped of everything but letters and digits; under any other
# name (ranks, "Wealth" ranked 1..86) such a column is a measurement that keeps its range.
_ROW_NUMBER_NAMES = frozenset(
    [
        "",
        "x",
        "i",
        "n",
        "index",
        "idx",
        "row",
        "rows",
        "rowname",
        "rownames",
        "rownum",
        "rownumber",
        "no",
        "nr",
        "num",
        "number",
        "obs",
        "observation",
        "seq",
        "sequence",
        "unnamed0",
        "level0",
    ]
)


def names_row_numbers(name: Any) -> bool:
    """Whether ``name`` is one a table's row numbers go by ("X", "Unnamed: 0", "index", "row",
    "obs"; a column without a text name)."""
    if type(name) is not str:
        return True
    return _NOT_ALNUM.sub("", name.lower()) in _ROW_NUMBER_NAMES


def counts_rows(meta: Any) -> bool:
    """Whether a column that counts in one step counts its rows: 0, 1, 2, ... or 1, 2, 3, ...
    (its smallest value 0 or 1, its step 1)."""
    try:
        lowest = min(meta.categories)
        step = meta.unit_meta.categories[0]
    except (MetaNotExtractedError, TypeError, ValueError, IndexError):
        return False
    try:
        return bool(step == 1 and lowest in (0, 1))
    except (TypeError, ValueError):
        return False


# Words of a name that says a column holds measurements (never entity ids, whatever a table of
# few rows shows): once lower-cased and split into words.
_MEASUREMENT_WORDS = frozenset(
    """
    age ages score scores count counts rank ranks ranking total totals sum amount size price
    cost income salary wage wages weight height length width depth rate level value values
    year years month months day days hour hours minute minutes time duration points grade
    population pop area density distance volume
    """.split()
)


def names_measurement(name: Any) -> bool:
    """Whether a column's name says it holds measurements ("age", "total_score", "RankYear")."""
    spaced = _CAMEL.sub("_", str(name))
    return any(word in _MEASUREMENT_WORDS for word in _NOT_ALNUM.split(spaced.lower()) if word)


def counted_entity_ids(meta: Any) -> bool:
    """Whether the table's extractor found the column to hold entity ids with a counter (its
    meta's ``entity_counter``) and its name is not one of a measurement."""
    counter = getattr(meta, "entity_counter", None)
    return type(counter) is str and not names_measurement(meta.name)


def is_whole_number_key(meta: Any, config: ModelBuilderConfig, regular: bool) -> bool:
    """Whether a whole-number column is a key: its name says so and its values are (almost)
    all distinct or repeat as entity ids do, or it counts its rows from 0 or 1 under a name of
    row numbers (``regular``: it counts in one step, as the model factory found), or it holds
    entity ids found with a counter (:func:`counted_entity_ids`)."""
    present = _present_rows(meta)
    if present is None or present < config.min_identifier_rows:
        return False
    categories = _categories(meta)
    if categories is None:
        return False
    named = looks_like_key_name(meta.name)
    if regular:
        return named or (counts_rows(meta) and names_row_numbers(meta.name))
    distinct = len(categories)
    if repeats_as_entity_ids(distinct, present) and (named or counted_entity_ids(meta)):
        return True
    return named and _mostly_distinct(distinct, present)
