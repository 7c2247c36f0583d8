"""Full-text indexes through the API: creation, queries, writes, reload."""

import copy
import gc
import math
import pickle
import weakref

import pytest

import tesk_native as tn


TEXTS = ["the quick brown fox", "a lazy dog sleeps", "quick quick dog", "nothing here"]


def make(path):
    schema = tn.CollectionSchema(
        "t",
        fields=[tn.FieldSchema("body", tn.DataType.STRING), tn.FieldSchema("n", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2)],
    )
    c = tn.create_and_open(str(path), schema)
    docs = [
        tn.Doc(f"d{i}", vectors={"v": [1.0, 0.0]}, fields={"body": t, "n": i})
        for i, t in enumerate(TEXTS)
    ]
    assert c.insert(docs).ok()
    return c


def search(c, text, **kw):
    return [d.id for d in c.query(tn.Query("body", fts=tn.Fts(query_string=text)), topk=10, **kw)]


def test_indexed_queries_follow_writes_and_survive_reopen(tmp_path):
    c = make(tmp_path / "c")
    c.create_index("body", tn.FtsIndexParam())
    assert c.schema.fields[0].index_param["tokenizer"] == "standard"
    assert search(c, "quick") == ["d2", "d0"]
    assert search(c, "+quick +dog") == ["d2"]
    assert search(c, "-quick") == []
    assert search(c, "dog", filter="n > 1") == ["d2"]
    assert c.stats.fts_query_count == 4

    assert c.insert([tn.Doc("d9", fields={"body": "quick fox quick quick", "n": 9})]).ok()
    assert c.update([tn.Doc("d0", fields={"body": "slow turtle"})]).ok()
    assert c.delete(["d2"]).ok()
    assert search(c, "quick") == ["d9"]
    assert search(c, "turtle") == ["d0"]

    c.flush()
    del c
    r = tn.open(str(tmp_path / "c"), option=tn.CollectionOption(read_only=True), reload=True)
    assert search(r, "quick") == ["d9"]
    assert (tmp_path / "c" / "fts_indexes.json").exists()


def test_drop_and_rename_carry_the_index(tmp_path):
    c = make(tmp_path / "c")
    c.create_index("body", tn.FtsIndexParam())
    c.alter_column("body", new_name="text")
    hits = c.query(tn.Query("text", fts=tn.Fts(query_string="lazy")), topk=5)
    assert [d.id for d in hits] == ["d1"]
    c.drop_index("text")
    c.flush()
    assert (tmp_path / "c" / "fts_indexes.json").read_text().strip() == "{}"


OPERATOR_TEXTS = [
    "temporary storage for the build",
    "a temporary file is removed",
    "solar orbit of the probe",
    "solar panels on the roof",
    "hello world",
    "hello world, this is a draft",
    "the world is round",
    "the solar system and its orbit",
    "new york harbour",
    "york new, not new york",
]


@pytest.mark.parametrize(
    "text, found",
    [
        ("temporary -file", {"o0"}),
        ("+solar orbit", {"o2", "o3", "o7"}),
        ("+hello world -draft", {"o4"}),
        ('"solar system"', {"o7"}),
        ('temporary -"temporary file"', {"o0"}),
        ('"york new" -"new york"', set()),
        ('+"new york" harbour', {"o8", "o9"}),
        ('+"" hello', {"o4", "o5"}),
        ("+... hello", set()),
        ("-world", set()),
    ],
)
def test_operators_find_the_same_documents_with_and_without_an_index(tmp_path, text, found):
    schema = tn.CollectionSchema("t", fields=[tn.FieldSchema("body", tn.DataType.STRING)])
    plain = tn.create_and_open(str(tmp_path / "plain"), schema)
    indexed = tn.create_and_open(str(tmp_path / "indexed"), schema)
    docs = [tn.Doc(f"o{i}", fields={"body": t}) for i, t in enumerate(OPERATOR_TEXTS)]
    assert plain.insert(docs).ok() and indexed.insert(docs).ok()
    indexed.create_index("body", tn.FtsIndexParam())
    assert set(search(plain, text)) == found
    assert set(search(indexed, text)) == found


def test_ranking_without_a_filter_equals_ranking_with_a_filter_that_keeps_everything(tmp_path):
    # Without a filter the index ranks first and fetches only the documents
    # of the result; with one, every candidate is checked as it is ranked.
    # Both must give the same documents, scores, order and fields.
    schema = tn.CollectionSchema(
        "t",
        fields=[tn.FieldSchema("body", tn.DataType.STRING), tn.FieldSchema("n", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2)],
    )
    c = tn.create_and_open(str(tmp_path / "c"), schema)
    words = ["apple", "pear", "fig", "plum", "kiwi"]
    docs = []
    for i in range(300):
        # Many equal lengths and frequencies: equal scores, ordered by id.
        body = " ".join(words[(i * j) % 5] for j in range(1 + i % 4))
        docs.append(tn.Doc(f"{'x' * (i % 3)}doc{i:03d}", vectors={"v": [float(i), 1.0]},
                           fields={"body": body, "n": i}))
    assert c.insert(docs).ok()
    c.create_index("body", tn.FtsIndexParam())

    def run(text, topk, **kw):
        q = tn.Query("body", fts=tn.Fts(query_string=text))
        return [(d.id, d.score, d.fields, d.vectors) for d in c.query(q, topk=topk, **kw)]

    for text in ["apple", "fig plum", "kiwi pear apple", "+apple fig", "apple -pear", "nothing"]:
        for topk in [1, 3, 10, 400]:
            plain = run(text, topk)
            assert plain == run(text, topk, filter="n >= 0")
            assert [r[:2] for r in plain] == sorted((r[:2] for r in plain), key=lambda r: (-r[1], r[0]))
            for d_id, _, fields, vectors in plain:
                assert fields == {"body": docs[int(d_id.lstrip("x")[3:])].fields["body"],
                                  "n": int(d_id.lstrip("x")[3:])}
                assert vectors == {}
            # Projection and vectors change what each document carries,
            # never which documents come back or their scores.
            narrow = run(text, topk, output_fields=["n"], include_vector=True)
            assert [r[:2] for r in narrow] == [r[:2] for r in plain]
            for d_id, _, fields, vectors in narrow:
                n = int(d_id.lstrip("x")[3:])
                assert fields == {"n": n} and vectors == {"v": [float(n), 1.0]}
            assert all(r[2] == {} for r in run(text, topk, output_fields=[]))


def test_result_documents_behave_as_constructed_ones(tmp_path):
    # Query results are built without going through Doc(...); nothing a
    # caller can do tells them apart from documents built that way.
    c = make(tmp_path / "c")
    c.create_index("body", tn.FtsIndexParam())
    # BM25 of one occurrence in a 4-token text: 4 texts of 4, 4, 3 and 2 tokens.
    norm = 1.2 * (0.25 + 0.75 * 4 / 3.25)
    one_hit = math.log((4 - 2 + 0.5) / (2 + 0.5) + 1.0) * 1 * 2.2 / (1 + norm)
    stored = lambda i: {"body": TEXTS[i], "n": i}  # noqa: E731
    cases = [
        ({}, stored, lambda i: {}),
        ({"include_vector": True}, stored, lambda i: {"v": [1.0, 0.0]}),
        ({"output_fields": ["n", "missing"]}, lambda i: {"n": i}, lambda i: {}),
        ({"output_fields": []}, lambda i: {}, lambda i: {}),
    ]
    for kw, fields, vectors in cases:
        hits = c.query(tn.Query("body", fts=tn.Fts(query_string="quick dog")), topk=10, **kw)
        # d0 and d1 tie (one term each, equal lengths): ids decide.
        assert [d.id for d in hits] == ["d2", "d0", "d1"]
        assert hits[1].score == one_hit == hits[2].score and hits[0].score > one_hit
        for d in hits:
            i = int(d.id[1:])
            assert type(d) is tn.Doc and isinstance(d.score, float)
            assert d.fields == fields(i) and d.vectors == vectors(i)
            assert d.field("missing") is None and not d.has_field("missing")
            twin = tn.Doc(d.id, score=d.score, vectors=d.vectors, fields=d.fields)
            assert repr(d) == repr(twin) and d.to_dict() == twin.to_dict()
            assert pickle.loads(pickle.dumps(d)).to_dict() == d.to_dict()
            assert copy.copy(d).to_dict() == copy.deepcopy(d).to_dict() == d.to_dict()
    # Results go back in as documents, and outlive the query and the index.
    hits = c.query(tn.Query("body", fts=tn.Fts(query_string="quick")), topk=10, include_vector=True)
    assert c.upsert(hits).ok()
    c.drop_index("body")
    del c
    gc.collect()
    assert [(d.id, d.field("n")) for d in hits] == [("d2", 2), ("d0", 0)]
    ref = weakref.ref(hits[0])
    del hits
    gc.collect()
    assert ref() is None


def test_query_objects_from_subclasses_and_bad_calls(tmp_path):
    # Fts and Query build their record straight from the call; subclasses,
    # with or without an __init__ of their own, and the errors of a bad
    # call stay what they are for any other class of the module.
    class Words(tn.Fts):
        pass

    class BodyQuery(tn.Query):
        def __init__(self, text):
            super().__init__("body", fts=Words(query_string=text))
            self.text = text

    c = make(tmp_path / "c")
    c.create_index("body", tn.FtsIndexParam())
    q = BodyQuery("lazy")
    assert isinstance(q, tn.Query) and q.text == "lazy" and q.field_name == "body"
    assert type(Words(match_string="x")) is Words and Words(match_string="x").match_string == "x"
    assert [d.id for d in c.query(q)] == ["d1"]
    assert [d.id for d in c.query([tn.Query("body", fts=Words("dog"))])] == ["d2", "d1"]
    bad = [
        (lambda: tn.Fts(bogus=1), TypeError, "Fts() got an unexpected keyword argument 'bogus'"),
        (lambda: tn.Fts("a", "b", "c"), TypeError, "Fts() takes at most 2 positional"),
        (lambda: tn.Fts(1), TypeError, "argument 'query_string' must be str or None, not int"),
        (lambda: tn.Fts("a", "b"), ValueError, "Cannot provide both query_string and match_string"),
        (lambda: tn.Query(), TypeError, "Query() missing required argument: 'field_name'"),
        (lambda: tn.Query("f", "x", id="y"), TypeError, "got multiple values for argument 'id'"),
        (lambda: tn.Query("f", fts="x"), TypeError, "argument 'fts' must be Fts or None"),
        (lambda: BodyQuery(), TypeError, "missing 1 required positional argument"),
    ]
    for call, error, text in bad:
        with pytest.raises(error) as info:
            call()
        assert text in str(info.value)


def test_query_arguments_by_position_and_keyword(tmp_path):
    c = make(tmp_path / "c")
    c.create_index("body", tn.FtsIndexParam())
    fts = tn.Fts(query_string="quick")
    same = [
        tn.Query("body", fts=fts),
        tn.Query("body", None, None, None, None, fts),
        tn.Query(field_name="body", fts=tn.Fts("quick")),
        tn.Query("body", fts=tn.Fts(query_string="quick", match_string=None)),
    ]
    want = [d.id for d in c.query(same[0])]
    assert want == ["d2", "d0"]
    for q in same:
        assert [d.id for d in c.query(q)] == want
        assert [d.id for d in c.query(queries=q, topk=1)] == want[:1]
        assert [d.id for d in c.query_status(q, topk=1).docs] == want[:1]
    bad = [
        (lambda: tn.Query(), "Query() missing required argument: 'field_name'"),
        (lambda: tn.Query("body", colour=1), "Query() got an unexpected keyword argument 'colour'"),
        (lambda: tn.Query("body", field_name="x"), "Query() got multiple values for argument 'field_name'"),
        (lambda: tn.Query(*["body"] * 9), "Query() takes at most 8 positional arguments (9 given)"),
        (lambda: tn.Fts("a", "b", "c"), "Fts() takes at most 2 positional arguments (3 given)"),
        (lambda: tn.Fts(text="a"), "Fts() got an unexpected keyword argument 'text'"),
        (lambda: c.query(same[0], 5), "query() takes at most 1 positional argument (2 given)"),
        (lambda: c.query(same[0], top_k=5), "query() got an unexpected keyword argument 'top_k'"),
        (lambda: c.query_status(same[0], 5), "query_status() takes at most 1 positional argument (2 given)"),
        (lambda: c.query(same[0], queries=same[0]), "query() got multiple values for argument 'queries'"),
    ]
    for call, message in bad:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message
    # Values are still checked as before.
    with pytest.raises(TypeError):
        c.query(same[0], topk="10")
    with pytest.raises(ValueError):
        tn.Fts("a", "b")
