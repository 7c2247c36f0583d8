"""Collection.ids: the stored ids in storage order, all or filtered."""

import pytest

import tesk_native as tn
from helpers import doc, schema


def test_ids_lists_documents_in_storage_order(tmp_path):
    c = tn.create_and_open(str(tmp_path / "c"), schema())
    assert c.ids() == []
    assert c.insert([doc(i) for i in (3, 1, 2)] + [doc(1, title="again")]).ok()
    assert c.ids() == ["d3", "d1", "d2", "d1"]  # a repeated id once per document
    assert c.ids("n >= 2") == ["d3", "d2"]
    assert c.ids("title == 'again'") == ["d1"]
    assert c.ids("   ") == c.ids(None) == c.ids()
    assert c.delete(["d1"]).ok()
    assert c.ids() == ["d3", "d2"]
    with pytest.raises(ValueError, match="^invalid argument: invalid filter"):
        c.ids("n >>")
    with pytest.raises(TypeError):
        c.ids(5)
