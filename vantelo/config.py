"""Configuration records of the package: plain dataclasses, one per component they configure.

Records hold settings only. Every field has a default, so a record can be built with no
arguments or with any subset of its fields as keywords, and it converts to a plain dictionary
with ``dataclasses.asdict`` and back by keyword arguments.
"""

import math
from dataclasses import dataclass, field
from typing import Any, Optional, Type, TypeVar

__all__ = [
    "PrivacyConfig",
    "CategoricalConfig",
    "ContinuousConfig",
    "DecomposedContinuousConfig",
    "StandardScalerTransformerConfig",
    "QuantileTransformerConfig",
    "MetaTransformerConfig",
    "DateTransformerConfig",
    "ModelBuilderConfig",
    "AddressLabels",
    "PersonLabels",
    "PersonModelConfig",
    "CompanyLabels",
    "BankLabels",
    "PostcodeModelConfig",
    "AddressModelConfig",
    "ValueFactoryConfig",
    "TessaroConfig",
    "DeepStateConfig",
    "record_from_entries",
]

RecordType = TypeVar("RecordType")


@dataclass(frozen=True)
class AddressLabels:
    """The column that holds each part of an address, or None for a part the table lacks.

    The field order is the order in which the parts are written in an address text ("|"
    between neighbouring parts) and the order of the part columns: from the dwelling outwards.

    Args:
        flat: flat, apartment or unit.
        house_name: name of the building.
        house_number: number of the building in its street.
        street: street name.
        district: district or neighbourhood within the town.
        city: town or city.
        county: county, state or province.
        postcode: postal code.
        country: country name or code.
    """

    flat: Optional[str] = None
    house_name: Optional[str] = None
    house_number: Optional[str] = None
    street: Optional[str] = None
    district: Optional[str] = None
    city: Optional[str] = None
    county: Optional[str] = None
    postcode: Optional[str] = None
    country: Optional[str] = None


@dataclass(frozen=True)
class PersonLabels:
    """The column that holds each attribute of a person, or None for an attribute the table
    lacks. An empty text counts as None.

    Args:
        gender: gender or sex, as the data writes it ("F", "male", 1, ...).
        title: form of address ("Mr", "Mrs", "Dr", ...).
        firstname: given name(s).
        lastname: family name.
        fullname: given name(s) and family name, joined by a blank.
        email: e-mail address.
        username: account name.
        password: account password.
        mobile_number: mobile phone number.
        home_number: home phone number.
        work_number: work phone number.
        country: country name, country code or locale of the person.
    """

    gender: Optional[str] = None
    title: Optional[str] = None
    firstname: Optional[str] = None
    lastname: Optional[str] = None
    fullname: Optional[str] = None
    email: Optional[str] = None
    username: Optional[str] = None
    password: Optional[str] = None
    mobile_number: Optional[str] = None
    home_number: Optional[str] = None
    work_number: Optional[str] = None
    country: Optional[str] = None


@dataclass(frozen=True)
class PersonModelConfig:
    """Settings of the person model.

    The patterns sort the values of a gender or title column into the gender keys "F", "M" and
    "NB"; a value matches a pattern when its whole text does, ignoring letter case. A value
    that several patterns match, or none, counts as ambiguous ("A"): "Dr" and "Prof" are titles
    of either gender. The gender patterns also match the keys themselves, so that a gender
    column of keys reads back as the same keys.

    Args:
        gender_female_regex, gender_male_regex, gender_non_binary_regex: the patterns of the
            female, male and non-binary values of a gender column.
        title_female_regex, title_male_regex, title_non_binary_regex: the same for a title
            column.
        genders: the gender keys drawn uniformly when the table has neither a gender nor a
            title column.
        mobile_number_format, home_number_format, work_number_format: phone number formats in
            which every lower-case "x" stands for a random digit.
        dict_cache_size: the number of generated values a model may keep at hand.
        pwd_length: the shortest and the longest password length, both included.
    """

    gender_female_regex: str = r"^(f|female|w|woman)$"
    gender_male_regex: str = r"^(m|male|man)$"
    gender_non_binary_regex: str = r"^(nb|x|non[ _-]?binary|enby)$"
    title_female_regex: str = r"^(mrs|ms|miss|mme|madam|lady|dame)\.?$"
    title_male_regex: str = r"^(mr|sir|lord|master)\.?$"
    title_non_binary_regex: str = r"^(mx|ind|per|misc)\.?$"
    genders: tuple[str, ...] = ("M", "F")
    mobile_number_format: str = "07xxxxxxxx"
    home_number_format: str = "01xxxxxxxx"
    work_number_format: str = "02xxxxxxxx"
    dict_cache_size: int = 10000
    pwd_length: tuple[int, int] = (8, 16)


@dataclass(frozen=True)
class CompanyLabels:
    """The column that holds each part of a company's name, or None for a part the table lacks.

    Args:
        name: the company name without its legal form ("Acme").
        suffix: the legal form alone ("Ltd", "GmbH").
        country: the company's country (a name, a two- or three-letter code, or a locale).
        full_name: the full company name, legal form included ("Acme Ltd").
    """

    name: Optional[str] = None
    suffix: Optional[str] = None
    country: Optional[str] = None
    full_name: Optional[str] = None


@dataclass(frozen=True)
class BankLabels:
    """The column that holds each part of a bank account, or None for a part the table lacks.

    Args:
        bic: the bank code (the four letters that name the bank in an IBAN).
        sort_code: the six-digit sort code of the branch.
        account: the account number.
    """

    bic: Optional[str] = None
    sort_code: Optional[str] = None
    account: Optional[str] = None


@dataclass(frozen=True)
class PostcodeModelConfig:
    """Settings of the postcode model.

    Args:
        postcode_level: how much of a learned postcode is kept: 0 keeps its first portion (the
            area, "EC" of "EC2A 4DP"), 1 its first two (the district, "EC2A"), 2 all of it;
            the rest is generated anew.
    """

    postcode_level: int = 0


@dataclass(frozen=True)
class AddressModelConfig:
    """Settings of the address model.

    Args:
        address_locale: the locale of the generated addresses when the address meta names no
            locales and has no country column.
        learn_postcodes: whether the postcodes are learned (by a postcode model of their own)
            rather than generated.
        postcode_level: the postcode model's level (see :class:`PostcodeModelConfig`).
    """

    address_locale: str = "en_GB"
    learn_postcodes: bool = False
    postcode_level: int = 0


@dataclass(frozen=True)
class ModelBuilderConfig:
    """Settings of the model factory: which column model a column gets by default.

    A numeric or date column is *discrete* when it has few distinct values that repeat: at most
    ``max_num_categories`` of them and, on average, at least ``min_rows_per_category`` present
    rows per value (so five different measurements in five rows stay continuous). Discrete
    columns get a histogram over their values, the others a kernel density estimate, or a
    histogram over interval bins with ``bin_affine``. A column that counts in one constant step
    without gaps, repeats or missing values (an identifier 1, 2, 3, ... or a daily date index)
    gets an enumeration when ``enumerate_regular_columns`` is set.

    Args:
        max_num_categories: the largest number of distinct values of a discrete numeric or date
            column.
        min_rows_per_category: the fewest present rows per distinct value, on average, of a
            discrete numeric or date column.
        enumerate_regular_columns: whether strictly regular columns get an enumeration.
        min_enumeration_length: the fewest rows of a column that gets an enumeration.
        bin_affine: whether continuous columns get a histogram over interval bins instead of a
            kernel density estimate; its samples are then the bins (intervals), not values.
        max_bins: the number of equal bins of such a histogram (fewer when the column's
            precision does not allow that many).
        generate_identifiers: whether key columns and free text get models that generate new
            values (identifiers in the column's form, text from its common words) instead of
            drawing the column's own values. A text column is a key when (almost) every value
            is distinct and values hold no spaces; a whole-number column when it counts in one
            step, or when (almost) every value is distinct and its name says it is a key ("id",
            "customer_id", "ref", "order_no", "PID", "familyid", ...), or when its values repeat
            as the ids of entities do under such a name, or under any name but a measurement's
            with a year or another counter with which they tell every row apart. A text column named for
            places or things ("city") is a key only when its values look like codes. A text
            column is free text when it has many distinct values that hold several words.
        min_value_count: the fewest times a whole text (or a word) must occur in a free-text
            column before it may come back as it is ("n/a", a common answer); in the tabular
            synthesizer, the fewest times a text of a column of categories must occur to come
            back (a column whose texts that occur so often hold fewer than half of its rows
            is learned as free text).
        min_identifier_rows: the fewest present rows of a column recognised as a key.
    """

    max_num_categories: int = 20
    min_rows_per_category: float = 2.0
    enumerate_regular_columns: bool = True
    min_enumeration_length: int = 3
    bin_affine: bool = False
    max_bins: int = 20
    generate_identifiers: bool = True
    min_value_count: int = 5
    min_identifier_rows: int = 10


@dataclass(frozen=True)
class StandardScalerTransformerConfig:
    """Settings of the standard scaler of a continuous column.

    Args:
        with_mean: centre the values on the fitted mean.
        with_std: scale the values to unit variance.
        noise: standard deviation of the Gaussian noise added when fitting and transforming;
            None or 0 means no noise.
    """

    with_mean: bool = True
    with_std: bool = True
    noise: Optional[float] = None


@dataclass(frozen=True)
class QuantileTransformerConfig:
    """Settings of the quantile transformer of a continuous column.

    Args:
        n_quantiles: the number of quantiles learned (at most the number of non-missing
            values of the fitted column).
        output_distribution: "normal" or "uniform", the distribution of the mapped values.
        subsample: the largest number of values the quantiles are estimated from; a longer
            column is sampled down to it.
    """

    n_quantiles: int = 1000
    output_distribution: str = "normal"
    subsample: int = 100_000


@dataclass(frozen=True)
class DateTransformerConfig:
    """Settings of the transformer chain of a date column.

    Args:
        continuous_only_dates: leave out the hour, weekday, day and month categories.
        unit: the time-delta unit (as pandas names it) in which dates are counted from the
            start date.
        quantile: scale the count with the quantile transformer instead of the standard
            scaler.
        quantile_transformer_config: the settings of the quantile transformer.
        morvaint_transformer_config: the settings of the standard scaler.
    """

    continuous_only_dates: bool = False
    unit: str = "days"
    quantile: bool = False
    quantile_transformer_config: QuantileTransformerConfig = field(
        default_factory=QuantileTransformerConfig
    )
    morvaint_transformer_config: StandardScalerTransformerConfig = field(
        default_factory=StandardScalerTransformerConfig
    )


@dataclass(frozen=True)
class CategoricalConfig:
    """Settings of the engine value of a categorical column.

    Args:
        categorical_weight: multiplier of the value's cross-entropy loss.
        temperature: divisor of the value's logits, in training and in sampling; above 1 it
            flattens the learned distribution, below 1 it sharpens it.
        frequency_weighting: weight each row's cross-entropy by 1 / sqrt(share of its class).
            Off by default: the weighted loss is minimised by shares that lean towards rare
            classes (each class's share comes out near the square root of its real one).
    """

    categorical_weight: float = 3.5
    temperature: float = 1.0
    frequency_weighting: bool = False


@dataclass(frozen=True)
class ContinuousConfig:
    """Settings of the engine value of a continuous column.

    Args:
        continuous_weight: multiplier of the value's squared-error loss.
    """

    continuous_weight: float = 5.0


@dataclass(frozen=True)
class DecomposedContinuousConfig:
    """Settings of the engine value of a continuous column learned as a low-frequency and a
    high-frequency part.

    Args:
        continuous_weight: multiplier of the summed loss of the two parts.
        low_freq_weight: loss weight of the low-frequency part.
        high_freq_weight: loss weight of the high-frequency part.
    """

    continuous_weight: float = 5.0
    low_freq_weight: float = 1.0
    high_freq_weight: float = 1.0


@dataclass
class MetaTransformerConfig:
    """Settings of the table transformer: how the columns of a table reach the engine.

    Not frozen: the sequence synthesizers switch ``continuous_only_dates`` on for their
    time-series and exogenous parts. Rebuilt from its ``dataclasses.asdict`` form, the nested
    records arrive as dictionaries and are turned back into records.

    Args:
        continuous_only_dates: date columns become one scaled number only, without their hour,
            weekday, day and month categories.
        unit: the time-delta unit ("days", "hours", "s", ...) in which date columns are counted.
        quantile: continuous numbers and dates are mapped through their quantiles instead of
            being standardised.
        quantile_transformer_config: the quantile transformer's settings.
        morvaint_transformer_config: the standard scaler's settings.
    """

    continuous_only_dates: bool = False
    unit: str = "days"
    quantile: bool = False
    quantile_transformer_config: QuantileTransformerConfig = QuantileTransformerConfig()
    morvaint_transformer_config: StandardScalerTransformerConfig = StandardScalerTransformerConfig()

    def __post_init__(self) -> None:
        if type(self.quantile_transformer_config) is dict:
            self.quantile_transformer_config = QuantileTransformerConfig(
                **self.quantile_transformer_config
            )
        if type(self.morvaint_transformer_config) is dict:
            self.morvaint_transformer_config = StandardScalerTransformerConfig(
                **self.morvaint_transformer_config
            )


@dataclass(frozen=True)
class PrivacyConfig:
    """Settings of the privacy accounting of differentially private training.

    Args:
        epsilon: the privacy budget ε; training stops once the spent ε reaches it.
        noise_multiplier: ratio of the standard deviation of the noise to the clipping norm,
            as the private optimizer adds it (the accounting never assumes more noise than
            the optimizer really adds).
        delta: δ of the (ε, δ) guarantee; None (or 0.0) means 1 / (10 · the number of rows
            trained on).
    """

    epsilon: float = 1.0
    noise_multiplier: float = 1.0
    delta: Optional[float] = None


def record_from_entries(record: Type[RecordType], entries: Any) -> RecordType:
    """A new ``record`` built with the entries of ``entries`` as keyword arguments, as a record
    comes back from its stored dictionary.

    Raises:
        TypeError: "argument after ** must be a mapping, not <type>" when ``entries`` is not a
            mapping (None included); the record's own TypeError for an unknown field.
    """
    if type(entries) is not dict and not hasattr(entries, "keys"):
        raise TypeError("argument after ** must be a mapping, not %.200s" % type(entries).__name__)
    return record(**entries)


def _record(value: Any, record: type) -> Any:
    """``value`` as the record ``record`` when it is a stored dictionary of it, else itself."""
    return record(**value) if type(value) is dict else value


@dataclass
class ValueFactoryConfig:
    """Settings of the value extraction: the engine values a table's columns get.

    Not frozen: the sequence synthesizers switch ``dates_as_continuous`` on. Rebuilt from its
    ``dataclasses.asdict`` form, the nested records arrive as dictionaries and are turned back
    into records.

    Args:
        dates_as_continuous: date columns get a value of their count of days only, without
            values of their hour, weekday, day and month; must agree with
            ``continuous_only_dates`` of the table transformer's settings.
        categorical_config: the settings of the values of categorical columns.
        continuous_config: the settings of the values of continuous columns (a date's count of
            days included).
        nan_config: the settings of the values of missing-value indicators.
        date_part_config: the settings of the values of the calendar parts of dates.
    """

    dates_as_continuous: bool = False
    categorical_config: CategoricalConfig = field(default_factory=CategoricalConfig)
    continuous_config: ContinuousConfig = field(default_factory=ContinuousConfig)
    nan_config: CategoricalConfig = field(default_factory=CategoricalConfig)
    date_part_config: CategoricalConfig = field(default_factory=CategoricalConfig)

    def __post_init__(self) -> None:
        self.categorical_config = _record(self.categorical_config, CategoricalConfig)
        self.continuous_config = _record(self.continuous_config, ContinuousConfig)
        self.nan_config = _record(self.nan_config, CategoricalConfig)
        self.date_part_config = _record(self.date_part_config, CategoricalConfig)


@dataclass
class TessaroConfig:
    """Settings of the tabular synthesizer and its variational engine.

    Not frozen: the synthesizer sets ``clip_gradients`` to None when differential privacy is
    on. Rebuilt from its ``dataclasses.asdict`` form, the nested records arrive as
    dictionaries and are turned back into records.

    Args:
        batch_size: rows per training batch (also the privacy accounting's batch size).
        buffer_size: the most rows the training shuffle buffer holds; None: all rows.
        synthesis_batch_size: the most rows generated by one engine call; None: one call.
        learning_rate: learning rate of the optimizer.
        optimizer: name of the update rule ("adam", "amsgrad", "adamw", "rmsprop", "sgd", ...,
            see ``vantelo.common.optimizers``).
        clip_gradients: gradient-norm bound of the plain optimizer; None: no clipping.
        jit_compile: compile the training step with XLA.
        steps_per_execution: training steps run by one call of the compiled training function
            (fewer round trips between Python and the runtime; progress and the learning
            managers see one batch end per call).
        network: name of the encoder's and decoder's network ("resnet", "mlp" or "dense").
        capacity: width of the hidden layers of both networks.
        num_layers: number of hidden layers; 0 or None: one layer of ``capacity``.
        residual_depths: dense blocks per residual layer ("resnet"); None: the network's
            default.
        activation: activation of the hidden layers ("relu", "leaky_relu", "softplus",
            "tanh", "none").
        batch_norm: batch-normalise the hidden layers (not under differential privacy, where
            the networks always run on their stored moments).
        latent_size: width of the latent space.
        beta: weight of the Kullback-Leibler term of the engine's loss.
        weight_decay: factor of the L2 penalty on the engine's weights.
        stennick: train with differential privacy (the private optimizer and the privacy
            accounting).
        privacy_config: the privacy budget, δ and the noise multiplier the accounting assumes.
        noise_multiplier: ratio of the private optimizer's noise to ``l2_norm_clip``; keep it
            equal to the privacy record's (the accounting uses the lower of the two).
        num_microbatches: microbatches per batch of the private optimizer; None: one per row
            (the tightest accounting). Must divide ``batch_size``.
        l2_norm_clip: norm bound of each microbatch's gradient under differential privacy.
        model_builder_config: the model factory's settings.
        value_factory_config: the value extraction's settings.
        meta_transformer_config: the table transformer's settings; by default numbers and
            dates are mapped through their quantiles to a normal distribution (skewed and
            many-peaked columns are learned far better than when only standardised).
    """

    batch_size: int = 64
    buffer_size: Optional[int] = None
    synthesis_batch_size: Optional[int] = 65536
    learning_rate: float = 3e-3
    optimizer: str = "adam"
    clip_gradients: Optional[float] = 1.0
    jit_compile: bool = False
    steps_per_execution: int = 10
    network: str = "resnet"
    capacity: int = 128
    num_layers: Optional[int] = 2
    residual_depths: Optional[int] = 2
    activation: str = "relu"
    batch_norm: bool = False
    latent_size: int = 32
    beta: float = 1.0
    weight_decay: float = 1e-5
    stennick: bool = False
    privacy_config: PrivacyConfig = field(default_factory=PrivacyConfig)
    noise_multiplier: float = 1.0
    num_microbatches: Optional[int] = None
    l2_norm_clip: float = 1.0
    model_builder_config: ModelBuilderConfig = field(default_factory=ModelBuilderConfig)
    value_factory_config: ValueFactoryConfig = field(default_factory=ValueFactoryConfig)
    meta_transformer_config: MetaTransformerConfig = field(
        default_factory=lambda: MetaTransformerConfig(quantile=True)
    )

    def __post_init__(self) -> None:
        self.privacy_config = _record(self.privacy_config, PrivacyConfig)
        self.model_builder_config = _record(self.model_builder_config, ModelBuilderConfig)
        self.value_factory_config = _record(self.value_factory_config, ValueFactoryConfig)
        self.meta_transformer_config = _record(self.meta_transformer_config, MetaTransformerConfig)


def _checked_int(name: str, value: Any, minimum: int) -> None:
    if type(value) is not int:
        raise TypeError(
            "Argument '%.200s' has incorrect type (expected int, got %.200s)"
            % (name, type(value).__name__)
        )
    if value < minimum:
        raise ValueError("%s must be at least %d, got %d" % (name, minimum, value))


def _checked_real(name: str, value: Any) -> float:
    if type(value) not in (int, float):
        raise TypeError(
            "Argument '%.200s' has incorrect type (expected float, got %.200s)"
            % (name, type(value).__name__)
        )
    if not math.isfinite(value):
        raise ValueError("%s must be a finite number, got %r" % (name, value))
    return float(value)


@dataclass
class DeepStateConfig:
    """Settings of the sequence synthesizers and their recurrent state-space engine.

    Not frozen: the sequence synthesizers switch flags of the sub-configurations on. Rebuilt
    from its ``dataclasses.asdict`` form, the nested records arrive as dictionaries and are
    turned back into records.

    Args:
        batch_size: entity windows per training batch; the engine is built for it.
        max_time_steps: the most rows of one training window (the window's step count).
        constant_fill: rows added to a short entity repeat its constant values.
        low_memory: the frame transformers run with one worker.
        shuffle: shuffle the training windows.
        codes: number of k-means clusters of each sample column of the event synthesizer.
        capacity: hidden width of the engine's networks and recurrent layers, at least 2.
        latent_size: width of the entity code and of the latent state.
        id_capacity: hidden width of the entity-code encoder.
        num_id_layers: hidden layers of the entity-code encoder.
        num_time_layers: hidden layers of the transition and inference networks.
        dropout_rate: rate of the step dropout of the transition input, in [0, 1).
        regularization_weight: factor of the L2 penalty on the regularised weights.
        learning_rate: learning rate of the Adam optimizer.
        clipnorm: gradient-norm bound of the optimizer.
        model_builder_config: the model factory's settings.
        value_factory_config: the value extraction's settings.
        meta_transformer_config: the frame transformers' settings.

    Raises:
        TypeError: a size or count that is not exactly an int, a rate or factor that is not a
            number.
        ValueError: a size below its minimum (``capacity`` below 2), a rate or factor that is
            NaN or infinite, ``dropout_rate`` outside [0, 1), a negative
            ``regularization_weight``, a learning rate or ``clipnorm`` that is not positive.
    """

    batch_size: int = 32
    max_time_steps: int = 20
    constant_fill: bool = True
    low_memory: bool = False
    shuffle: bool = True
    codes: int = 50
    capacity: int = 64
    latent_size: int = 16
    id_capacity: int = 64
    num_id_layers: int = 2
    num_time_layers: int = 1
    dropout_rate: float = 0.1
    regularization_weight: float = 1e-5
    learning_rate: float = 3e-3
    clipnorm: float = 1.0
    model_builder_config: ModelBuilderConfig = field(default_factory=ModelBuilderConfig)
    value_factory_config: ValueFactoryConfig = field(default_factory=ValueFactoryConfig)
    meta_transformer_config: MetaTransformerConfig = field(default_factory=MetaTransformerConfig)

    def __post_init__(self) -> None:
        for name, minimum in (
            ("batch_size", 1),
            ("max_time_steps", 1),
            ("codes", 1),
            ("capacity", 2),
            ("latent_size", 1),
            ("id_capacity", 1),
            ("num_id_layers", 0),
            ("num_time_layers", 0),
        ):
            _checked_int(name, getattr(self, name), minimum)
        dropout_rate = _checked_real("dropout_rate", self.dropout_rate)
        if not 0.0 <= dropout_rate < 1.0:
            raise ValueError("dropout_rate must be in [0, 1), got %r" % (self.dropout_rate,))
        if _checked_real("regularization_weight", self.regularization_weight) < 0.0:
            raise ValueError(
                "regularization_weight must not be negative, got %r" % (self.regularization_weight,)
            )
        for name in ("learning_rate", "clipnorm"):
            if not _checked_real(name, getattr(self, name)) > 0.0:
                raise ValueError("%s must be positive, got %r" % (name, getattr(self, name)))
        self.model_builder_config = _record(self.model_builder_config, ModelBuilderConfig)
        self.value_factory_config = _record(self.value_factory_config, ValueFactoryConfig)
        self.meta_transformer_config = _record(self.meta_transformer_config, MetaTransformerConfig)
