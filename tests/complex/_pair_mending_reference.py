"""A plain Python reference of the native mending of the rules between categories
(``vantelo._native.rules.mend_pair_rules``), step by step and draw by draw, for the kernel's
differential tests. Slow: for small tables only."""

MASK = (1 << 64) - 1
SWAP_TRIES = 64
COPY_TRIES = 64
MOST_CANDIDATES = 2000
PASSES = 8
STAGE_FIFTHS = (2, 3, 4, 5)
SWAP, BOTH, FEWER, ALL = range(4)
WAY_SWAP, WAY_COPY, WAY_FEWER = range(3)


class _OutOfBudget(Exception):
    pass


class _StageOver(Exception):
    pass


class _Random:
    """splitmix64, as the kernel draws."""

    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def below(self, bound):
        return (self.next() * bound) >> 64


class _Rule:
    def __init__(self, first, second, changed, first_map, second_map, table):
        self.first, self.second, self.changed = first, second, changed
        self.first_map, self.second_map, self.table = first_map, second_map, table

    def forbids(self, x, y):
        a, b = self.first_map[x], self.second_map[y]
        if self.table is None:
            return a == b and a > 0
        return bool(self.table[a][b])


class _Pool:
    def __init__(self):
        self.sources, self.donors = [], []
        self.built = False
        self.values, self.origins, self.weights = [], [], []
        self.buckets = None


class _Mender:
    def __init__(self, codes, given, rules, groups, seed, budget):
        self.codes = [list(row) for row in codes]
        self.given = given
        self.rules = rules
        self.groups = groups
        self.rows = len(codes)
        self.columns = len(groups)
        self.random = _Random(seed)
        self.budget = budget
        self.checks = 0
        self.limit = budget
        self.exhausted = False
        self.changes = 0
        self.origin = [[row] * self.columns for row in range(self.rows)]
        self.version = [0] * self.rows
        self.on_column = [[] for _ in range(self.columns)]
        for i, rule in enumerate(rules):
            self.on_column[rule.first].append(i)
            self.on_column[rule.second].append(i)
        self.breaking = [[] for _ in rules]
        self.suspects = [[] for _ in rules]
        self.checks_cache = {}
        self.tried = {}
        self.pools = {}

    # -- accounting and cells ------------------------------------------------------------------

    def charge(self, count):
        self.checks += count
        if self.checks > self.budget:
            raise _OutOfBudget
        if self.checks > self.limit:
            raise _StageOver

    def held(self, moving, row):
        return self.given is not None and any(self.given[row][c] for c in moving)

    def present(self, needed, row):
        return all(self.codes[row][c] != 0 for c in needed)

    def broken(self, i, row):
        rule = self.rules[i]
        return rule.forbids(self.codes[row][rule.first], self.codes[row][rule.second])

    def load(self, moving, row):
        return [self.codes[row][c] for c in moving]

    # -- the rules a moving set must keep ------------------------------------------------------

    def checks_of(self, moving):
        if moving not in self.checks_cache:
            position = {c: k for k, c in enumerate(moving)}
            kinds = {"outer_tables": [], "outer_equal": [], "inner_tables": [], "inner_equal": []}
            for k, column in enumerate(moving):
                for i in self.on_column[column]:
                    rule = self.rules[i]
                    first = rule.first == column
                    partner = rule.second if first else rule.first
                    if partner not in position:
                        kind = "outer_tables" if rule.table is not None else "outer_equal"
                        kinds[kind].append((i, first, k, partner))
            for i, rule in enumerate(self.rules):
                if rule.first in position and rule.second in position:
                    kind = "inner_tables" if rule.table is not None else "inner_equal"
                    kinds[kind].append((i, True, position[rule.first], position[rule.second]))
            self.checks_cache[moving] = [
                (kinds[name], name.startswith("inner"))
                for name in ("outer_tables", "outer_equal", "inner_tables", "inner_equal")
            ]
        return self.checks_cache[moving]

    def count(self, moving, row, values, bound):
        found = looked = 0
        for probes, inner in self.checks_of(moving):
            if found > bound:
                break
            for i, own_first, position, partner in probes:
                looked += 1
                rule = self.rules[i]
                own = values[position]
                other = values[partner] if inner else self.codes[row][partner]
                hit = rule.forbids(own, other) if own_first else rule.forbids(other, own)
                found += int(hit)
                if found > bound:
                    break
        self.charge(looked)
        return found

    def allows(self, moving, row, values):
        return self.count(moving, row, values, 0) == 0

    # -- moving values -------------------------------------------------------------------------

    def swap_rows(self, moving, a, b):
        for c in moving:
            self.codes[a][c], self.codes[b][c] = self.codes[b][c], self.codes[a][c]
            self.origin[a][c], self.origin[b][c] = self.origin[b][c], self.origin[a][c]
        self.version[a] += 1
        self.version[b] += 1
        self.changes += 2

    def copy_into(self, moving, row, values, origins):
        for k, c in enumerate(moving):
            self.codes[row][c] = values[k]
            self.origin[row][c] = origins[k]
        self.version[row] += 1
        self.changes += 1

    def pool_of(self, moving, needed):
        key = (moving, needed)
        if key not in self.pools:
            self.charge(self.rows)
            pool = _Pool()
            for row in range(self.rows):
                if self.present(needed, row):
                    pool.sources.append(row)
                    if not self.held(moving, row):
                        pool.donors.append(row)
            self.pools[key] = pool
        return self.pools[key]

    def distinct(self, moving, needed, pool):
        self.charge(len(pool.sources))
        pool.built = True
        donors = set(pool.donors)
        index, of_donor = {}, []
        for source in pool.sources:
            if not self.present(needed, source):
                continue
            values = tuple(self.load(moving, source))
            if values not in index:
                index[values] = len(pool.weights)
                pool.values.append(list(values))
                pool.origins.append([self.origin[source][c] for c in moving])
                pool.weights.append(0)
            pool.weights[index[values]] += 1
            if source in donors:
                of_donor.append((source, index[values]))
        size = len(pool.weights)
        if size <= SWAP_TRIES:
            pool.buckets = [[] for _ in range(size)]
            for donor, k in of_donor:
                pool.buckets[k].append(donor)
        if size > MOST_CANDIDATES:
            for i in range(MOST_CANDIDATES):
                j = i + self.random.below(size - i)
                for array in (pool.weights, pool.values, pool.origins):
                    array[i], array[j] = array[j], array[i]
            del pool.weights[MOST_CANDIDATES:]
            del pool.values[MOST_CANDIDATES:]
            del pool.origins[MOST_CANDIDATES:]

    def swapped(self, moving, needed, rows, pool):
        left = []
        for row in rows:
            own = self.load(moving, row)
            if self.allows(moving, row, own):
                continue
            if not pool.built:
                self.distinct(moving, needed, pool)
            few = pool.buckets is not None
            allowed, cumulative, total = [], [], 0
            if few:
                for k in range(len(pool.weights)):
                    if pool.buckets[k] and self.allows(moving, row, pool.values[k]):
                        allowed.append(k)
                        total += len(pool.buckets[k])
                        cumulative.append(total)
            done = False
            for _ in range(SWAP_TRIES):
                if not (total > 0 if few else pool.donors):
                    break
                if few:
                    at = self.random.below(total)
                    pick = next(p for p, c in enumerate(cumulative) if c > at)
                    bucket = pool.buckets[allowed[pick]]
                    donor = bucket[self.random.below(len(bucket))]
                else:
                    donor = pool.donors[self.random.below(len(pool.donors))]
                if donor == row or not self.present(needed, donor):
                    continue
                other = self.load(moving, donor)
                if self.allows(moving, row, other) and self.allows(moving, donor, own):
                    self.swap_rows(moving, row, donor)
                    done = True
                    break
            if not done:
                left.append(row)
        return left

    def copied(self, moving, needed, rows, pool, fewer):
        if not rows or not pool.sources:
            return
        left = []
        for row in rows:
            if fewer:
                left.append(row)
                continue
            own = self.load(moving, row)
            if self.allows(moving, row, own):
                continue
            if not pool.built:
                self.distinct(moving, needed, pool)
            few = len(pool.weights) <= COPY_TRIES
            done = False
            for _ in range(0 if few else COPY_TRIES):
                source = pool.sources[self.random.below(len(pool.sources))]
                if not self.present(needed, source):
                    continue
                other = self.load(moving, source)
                if self.allows(moving, row, other):
                    origins = [self.origin[source][c] for c in moving]
                    self.copy_into(moving, row, other, origins)
                    done = True
                    break
            if not done:
                left.append(row)
        if not left:
            return
        if not pool.built:
            self.distinct(moving, needed, pool)
        huge = 1 << 62
        for row in left:
            now = self.count(moving, row, self.load(moving, row), huge)
            if now == 0:
                continue
            least, best, total = huge, 0, 0
            for k, weight in enumerate(pool.weights):
                found = self.count(moving, row, pool.values[k], least)
                if found < least:
                    least, best, total = found, k, weight
                elif found == least:
                    total += weight
                    if self.random.below(total) < weight:
                        best = k
            if least == 0 or (fewer and least < now):
                self.copy_into(moving, row, pool.values[best], pool.origins[best])
                if least > 0:
                    for c in moving:
                        for i in self.on_column[c]:
                            self.suspects[i].append(row)

    def mend_rows(self, moving, needed, breaking, way):
        tried = self.tried.setdefault((moving, way), [0] * self.rows)
        rows = [row for row in breaking if tried[row] != self.version[row] + 1]
        if not rows:
            return
        pool = self.pool_of(moving, needed)
        if way == WAY_SWAP:
            self.copied(moving, needed, self.swapped(moving, needed, rows, pool), pool, False)
        else:
            self.copied(moving, needed, rows, pool, way == WAY_FEWER)
        for row in rows:
            tried[row] = self.version[row] + 1

    # -- passes and stages -----------------------------------------------------------------------

    def closed(self, rule):
        found = list(dict.fromkeys((rule.first, rule.second)))
        start = 0
        while start < len(found):
            column = found[start]
            start += 1
            more = list(self.groups[column])
            for i in self.on_column[column]:
                other = self.rules[i]
                more.append(other.second if other.first == column else other.first)
            found.extend(c for c in dict.fromkeys(more) if c not in found)
        return found

    def sides(self, i, stage, rows):
        rule = self.rules[i]
        if stage == BOTH:
            moving = tuple(dict.fromkeys(self.groups[rule.first] + self.groups[rule.second]))
            return [(moving, (rule.first, rule.second))]
        if stage == ALL:
            closed = self.closed(rule)
            self.charge(len(rows))
            patterns = sorted(
                {tuple(self.held(self.groups[c], row) for c in closed) for row in rows}
            )
            result = []
            for pattern in patterns:
                moving = tuple(c for c, held in zip(closed, pattern, strict=True) if not held)
                needed = tuple(c for c in (rule.first, rule.second) if c in moving)
                if needed:
                    result.append((moving, needed))
            return result
        changed, other = (
            (rule.first, rule.second) if rule.changed == 0 else (rule.second, rule.first)
        )
        return [(tuple(self.groups[changed]), (changed,)), (tuple(self.groups[other]), (other,))]

    def run_pass(self, stage):
        before = self.changes
        way = {SWAP: WAY_SWAP, FEWER: WAY_FEWER}.get(stage, WAY_COPY)
        self.pools = {}
        for i in range(len(self.rules)):
            breaking = self.breaking[i]
            breaking.extend(self.suspects[i])
            self.suspects[i] = []
            breaking[:] = sorted(set(breaking))
            self.charge(len(breaking))
            breaking[:] = [row for row in breaking if self.broken(i, row)]
            if not breaking:
                continue
            for moving, needed in self.sides(i, stage, breaking):
                self.charge(len(breaking))
                rows = [row for row in breaking if not self.held(moving, row)]
                if rows:
                    self.mend_rows(moving, needed, rows, way)
                    self.charge(len(breaking))
                    breaking[:] = [row for row in breaking if self.broken(i, row)]
        return self.changes > before

    def run(self):
        self.limit = self.budget
        try:
            for i in range(len(self.rules)):
                self.charge(self.rows)
                self.breaking[i] = [row for row in range(self.rows) if self.broken(i, row)]
            for s, stage in enumerate((SWAP, BOTH, FEWER, ALL)):
                self.limit = self.budget if s == 3 else self.budget // 5 * STAGE_FIFTHS[s]
                try:
                    for _ in range(PASSES):
                        if not self.run_pass(stage):
                            break
                        if stage != SWAP:
                            self.run_pass(SWAP)
                except _StageOver:
                    self.exhausted = True
        except _OutOfBudget:
            self.exhausted = True
        left = [0] * len(self.rules)
        held = [0] * len(self.rules)
        flags = [0] * self.rows
        for i, rule in enumerate(self.rules):
            for row in range(self.rows):
                if not self.broken(i, row):
                    continue
                if self.held(self.groups[rule.first], row) and self.held(
                    self.groups[rule.second], row
                ):
                    held[i] += 1
                    flags[row] |= 2
                else:
                    left[i] += 1
                    flags[row] |= 1
        stats = {"checks": self.checks, "exhausted": self.exhausted, "changes": self.changes}
        return self.origin, left, held, flags, stats


def mend_pair_rules(
    codes,
    given,
    pairs,
    changed,
    maps,
    map_offsets,
    tables,
    table_shapes,
    groups,
    group_offsets,
    seed,
    budget,
):
    """The kernel's arguments and results, as plain lists."""
    rules, at = [], 0
    for i, (first, second) in enumerate(pairs):
        first_map = list(maps[map_offsets[2 * i] : map_offsets[2 * i + 1]])
        second_map = list(maps[map_offsets[2 * i + 1] : map_offsets[2 * i + 2]])
        rows, cols = table_shapes[i]
        table = None
        if (rows, cols) != (-1, -1):
            table = [list(tables[at + r * cols : at + (r + 1) * cols]) for r in range(rows)]
            at += rows * cols
        rules.append(_Rule(first, second, changed[i], first_map, second_map, table))
    members = [
        list(groups[group_offsets[c] : group_offsets[c + 1]]) for c in range(len(group_offsets) - 1)
    ]
    return _Mender(codes, given, rules, members, seed & MASK, budget).run()
