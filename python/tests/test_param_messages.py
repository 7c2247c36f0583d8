"""Refused parameters name themselves: an integer outside its parameter's
width raises OverflowError naming the parameter and its range, a NaN or
infinite float where none makes sense raises ValueError naming it, and the
DiskANN build names its own parameter."""

import math

import pytest

import tesk_native as tn

from helpers import doc, schema

U32 = "between 0 and 4294967295"
U64 = "between 0 and 18446744073709551615"


@pytest.fixture
def coll(tmp_path):
    c = tn.create_and_open(str(tmp_path / "c"), schema())
    assert c.insert([doc(i) for i in range(10)]).ok()
    return c


def q():
    return tn.Query("v", vector=[1.0, 0.0, 0.0, 0.0])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c, p: tn.HnswIndexParam(m=-1),
         f"HnswIndexParam() argument 'm' must be {U32}, not -1"),
        (lambda c, p: tn.HnswIndexParam(ef_construction=2**32),
         f"HnswIndexParam() argument 'ef_construction' must be {U32}, not 4294967296"),
        (lambda c, p: tn.DiskAnnIndexParam(list_size=-7),
         f"DiskAnnIndexParam() argument 'list_size' must be {U32}, not -7"),
        (lambda c, p: tn.IVFQueryParam(nprobe=-1),
         f"IVFQueryParam() argument 'nprobe' must be {U32}, not -1"),
        (lambda c, p: tn.VectorSchema("v", 23, -4),
         f"VectorSchema() argument 'dimension' must be {U32}, not -4"),
        (lambda c, p: tn.RrfReRanker(rank_constant=-1),
         f"RrfReRanker() argument 'rank_constant' must be {U32}, not -1"),
        (lambda c, p: tn.CollectionOption(segment_num=-1),
         f"CollectionOption() argument 'segment_num' must be {U32}, not -1"),
        (lambda c, p: tn.IndexOption(concurrency=-1),
         f"IndexOption() argument 'concurrency' must be {U32}, not -1"),
        (lambda c, p: c.query(q(), topk=-1), f"query() argument 'topk' must be {U64}, not -1"),
        (lambda c, p: c.query(q(), topk=2**70), f"query() argument 'topk' must be {U64}"),
        (lambda c, p: c.GroupByQuery(q(), group_field="n", group_topk=-2),
         f"GroupByQuery() argument 'group_topk' must be {U64}, not -2"),
        (lambda c, p: tn.create_and_open(p, schema(), checkpoint_interval=-1),
         f"create_and_open() argument 'checkpoint_interval' must be {U64}, not -1"),
        (lambda c, p: tn.Status(code=2**31),
         "Status() argument 'code' must be between -2147483648 and 2147483647, not 2147483648"),
    ],
)
def test_out_of_range_integers_name_their_parameter(coll, tmp_path, call, message):
    with pytest.raises(OverflowError) as e:
        call(coll, str(tmp_path / "new"))
    assert str(e.value) == message


def test_the_status_form_reports_the_range_error(coll):
    st = coll.query_status(q(), topk=-1).status
    assert (st.code, st.message) == (
        8, f"OverflowError: query_status() argument 'topk' must be {U64}, not -1")


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize(
    "make, name",
    [
        (lambda x: tn.VamanaIndexParam(alpha=x), "VamanaIndexParam() argument 'alpha'"),
        (lambda x: tn.HnswQueryParam(radius=x), "HnswQueryParam() argument 'radius'"),
        (lambda x: tn.IVFQueryParam(5, False, x), "IVFQueryParam() argument 'radius'"),
        (lambda x: tn.VamanaQueryParam(radius=x), "VamanaQueryParam() argument 'radius'"),
        (lambda x: tn.HnswRabitqQueryParam(radius=x), "HnswRabitqQueryParam() argument 'radius'"),
    ],
)
def test_non_finite_floats_are_refused(make, name, bad):
    with pytest.raises(ValueError) as e:
        make(bad)
    assert str(e.value) == f"{name} must be a finite number, not {bad}"


def test_non_finite_reranker_weights_are_refused():
    for bad in (math.nan, math.inf):
        with pytest.raises(ValueError, match="'weights' must hold finite numbers"):
            tn.WeightedReRanker([1.0, bad])
    assert tn.WeightedReRanker([0.5, -2.0]).weights == [0.5, -2.0]


def test_diskann_max_degree_zero_names_the_diskann_parameter(coll):
    with pytest.raises(ValueError) as e:
        coll.create_index("v", tn.DiskAnnIndexParam(max_degree=0))
    assert str(e.value) == "diskann max_degree must be > 0"
    assert coll.schema.vector("v").index_param is None
    with pytest.raises(ValueError, match="^vamana max_degree must be > 0$"):
        coll.create_index("v", tn.VamanaIndexParam(max_degree=0))
