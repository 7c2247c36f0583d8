"""Small builders shared by the collection tests."""

import tesk_native as tn


def schema(dim=4, name="c"):
    return tn.CollectionSchema(
        name,
        fields=[
            tn.FieldSchema("title", tn.DataType.STRING, nullable=True),
            tn.FieldSchema("n", tn.DataType.INT64, nullable=True),
        ],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, dim)],
    )


def doc(i, dim=4, **fields):
    fields.setdefault("n", i)
    fields.setdefault("title", f"doc {i}")
    return tn.Doc(f"d{i}", vectors={"v": [float(i + k) for k in range(dim)]}, fields=fields)
