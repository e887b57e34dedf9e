import gc
import weakref

import pytest

import tarven_core as tc

ROW = dict(
    combo=[0, 2],
    feature_names=["a", "b"],
    metric_names=["pearson"],
    metric_values=[0.1],
    secondary_metric_names=[],
    secondary_metric_values=[],
    family="pair",
    expression="a*b",
    params=None,
    candidate_id="c1",
)


def row(**changes):
    return {**ROW, **changes}


def test_new_table_is_empty():
    t = tc.NativeReportTable()
    assert len(t) == 0
    with pytest.raises(IndexError) as info:
        t.combo(0)
    assert str(info.value) == ""


def test_append_positionally_and_read_back():
    t = tc.NativeReportTable()
    t.append([0, 2], ["a", "b"], ["pearson"], [0.1], [], [], "pair", "a*b", None, "c1")
    assert len(t) == 1
    assert t.combo(0) == [0, 2]
    assert t.feature_names(0) == ["a", "b"]
    assert t.metric_names(0) == ["pearson"]
    assert t.metric_values(0) == [0.10000000149011612]
    assert t.secondary_metric_names(0) == []
    assert t.secondary_metric_values(0) == []
    assert t.family(0) == "pair"
    assert t.expression(0) == "a*b"
    assert t.params(0) is None
    assert t.candidate_id(0) == "c1"


def test_rows_keep_append_order_and_their_own_fields():
    t = tc.NativeReportTable()
    for k in range(5):
        t.append(
            **row(
                combo=[k],
                secondary_metric_names=["mi", "r2"],
                secondary_metric_values=[k, 0.5],
                family="f%d" % k,
                expression="x%d" % k,
                params={"k": k},
                candidate_id="id%d" % k,
            )
        )
    assert len(t) == 5
    for k in range(5):
        assert t.combo(k) == [k]
        assert t.secondary_metric_values(k) == [float(k), 0.5]
        assert (t.family(k), t.expression(k), t.candidate_id(k)) == (
            "f%d" % k,
            "x%d" % k,
            "id%d" % k,
        )
        assert t.params(k) == {"k": k}


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(metric_names=["pearson"], metric_values=[]), "metric_names and metric_values length mismatch"),
        (dict(metric_names=[], metric_values=[0.5]), "metric_names and metric_values length mismatch"),
        (
            dict(secondary_metric_names=["mi"], secondary_metric_values=[]),
            "secondary metric names and values length mismatch",
        ),
        (
            dict(
                metric_names=["a", "b"],
                metric_values=[1.0],
                secondary_metric_names=["mi"],
                secondary_metric_values=[],
            ),
            "metric_names and metric_values length mismatch",
        ),
    ],
)
def test_append_checks_metric_lengths_and_stores_nothing(changes, message):
    t = tc.NativeReportTable()
    t.append(**ROW)
    with pytest.raises(ValueError) as info:
        t.append(**row(**changes))
    assert str(info.value) == message
    assert len(t) == 1
    with pytest.raises(IndexError):
        t.combo(1)


@pytest.mark.parametrize(
    "changes",
    [
        dict(combo=[0.5]),
        dict(feature_names=[1]),
        dict(metric_values=["x"]),
        dict(family=3),
        dict(combo=5),
    ],
)
def test_append_argument_type_errors_store_nothing(changes):
    t = tc.NativeReportTable()
    with pytest.raises(TypeError):
        t.append(**row(**changes))
    assert len(t) == 0


def test_append_requires_every_argument():
    t = tc.NativeReportTable()
    args = dict(ROW)
    del args["candidate_id"]
    with pytest.raises(TypeError):
        t.append(**args)
    assert len(t) == 0


@pytest.mark.parametrize("combo", [[], [-5], [3, 3], [2**63 - 1]])
def test_combo_is_stored_unchecked(combo):
    t = tc.NativeReportTable()
    t.append(**row(combo=combo))
    assert t.combo(0) == combo


def test_params_identity_and_lifetime():
    class Params:
        pass

    t = tc.NativeReportTable()
    p = Params()
    ref = weakref.ref(p)
    t.append(**row(params=p))
    assert t.params(0) is p
    del p
    gc.collect()
    assert ref() is not None  # the row keeps its params alive
    assert isinstance(t.params(0), Params)
    del t
    gc.collect()
    assert ref() is None  # and releases them with the table


def test_returned_lists_are_copies():
    t = tc.NativeReportTable()
    d = {}
    t.append(**row(params=d))
    names = t.feature_names(0)
    names.append("z")
    values = t.metric_values(0)
    values[0] = 7.0
    assert t.feature_names(0) == ["a", "b"]
    assert t.metric_values(0) == [0.10000000149011612]
    assert t.params(0) is d


ACCESSORS = [
    "combo",
    "feature_names",
    "metric_names",
    "metric_values",
    "secondary_metric_names",
    "secondary_metric_values",
    "family",
    "expression",
    "params",
    "candidate_id",
]


@pytest.mark.parametrize("name", ACCESSORS)
def test_accessor_index_rules(name):
    t = tc.NativeReportTable()
    t.append(**ROW)
    accessor = getattr(t, name)
    with pytest.raises(IndexError) as info:
        accessor(len(t))
    assert str(info.value) == ""


def test_bytes_are_stored_raw_and_invalid_utf8_fails_on_read():
    t = tc.NativeReportTable()
    t.append(**row(family=b"ok", feature_names=[b"\xff"], candidate_id=b"\xfe"))
    assert t.family(0) == "ok"
    with pytest.raises(UnicodeDecodeError):
        t.feature_names(0)
    with pytest.raises(UnicodeDecodeError):
        t.candidate_id(0)


# ------------------------------------------------------------------ garbage collection


class Holder:
    """A params object that can refer back to the table holding it."""

    table = None


def self_referring(cls, how):
    """A table of class `cls` whose row params refer back to it, `how` the
    params are built; returns a weak reference to the table."""
    t = cls()
    holder = Holder()
    params = {"table": t, "list": [t], "object": holder}[how]
    holder.table = t
    t.append(**row(params=params))
    t.append(**row(params=None))
    return weakref.ref(t), weakref.ref(holder)


class SubTable(tc.NativeReportTable):
    pass


@pytest.mark.parametrize("cls", [tc.NativeReportTable, SubTable])
@pytest.mark.parametrize("how", ["table", "list", "object"])
def test_a_table_its_params_refer_back_to_is_collected(cls, how):
    table_ref, holder_ref = self_referring(cls, how)
    gc.collect()
    assert table_ref() is None
    assert holder_ref() is None


def test_many_self_referring_tables_leave_nothing_behind():
    def build(n):
        for _ in range(n):
            t = tc.NativeReportTable()
            t.append(**row(params={"table": t}))

    build(100)
    gc.collect()
    before = len(gc.get_objects())
    build(20_000)
    gc.collect()
    assert len(gc.get_objects()) - before < 100


def test_the_collector_sees_the_params_objects():
    t = tc.NativeReportTable()
    assert gc.is_tracked(t)
    params = [object(), {"k": 1}]
    for p in params:
        t.append(**row(params=p))
    referents = gc.get_referents(t)
    assert all(any(r is p for r in referents) for p in params)
    # An instance made by __new__ alone holds no rows yet.
    empty = tc.NativeReportTable.__new__(tc.NativeReportTable)
    assert gc.get_referents(empty) == [tc.NativeReportTable]
