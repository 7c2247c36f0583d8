"""Full-text indexes through the API: creation, queries, writes, reload."""

import pytest

import tesk_native as tn


def make(path):
    schema = tn.CollectionSchema(
        "t",
        fields=[tn.FieldSchema("body", tn.DataType.STRING), tn.FieldSchema("n", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2)],
    )
    c = tn.create_and_open(str(path), schema)
    texts = ["the quick brown fox", "a lazy dog sleeps", "quick quick dog", "nothing here"]
    docs = [tn.Doc(f"d{i}", vectors={"v": [1.0, 0.0]}, fields={"body": t, "n": i}) for i, t in enumerate(texts)]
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
