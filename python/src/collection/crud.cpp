// Document methods of the collection handle: convert, call the engine
// without the interpreter lock, map errors.
#include "collection/crud.h"

#include "args.h"
#include "collection/helpers.h"
#include "collection/methods.h"
#include "convert.h"
#include "pymodels.h"
#include "status.h"
#include "tesk/engine/db/messages.h"

namespace tesk::py_api {

namespace {

using Op = engine::WalRecord::Op;

// Copies each Doc out of its Python wrapper while the interpreter lock is held, so the engine
// later works on C++ data alone.
std::vector<Doc> docs_arg(py::handle obj, const char* func) {
  py::sequence seq = arg_sequence(obj, func, "docs");
  std::vector<Doc> out;
  out.reserve(py::len(seq));
  size_t converted = 0;
  for (py::handle item : seq) {
    // Ctrl-C while a large batch is copied stops the call before anything
    // is written.
    if (++converted % 4096 == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    // A str or bytes is already refused by arg_sequence. Any element that is not a Doc stops the
    // whole batch.
    if (!py::isinstance<PyDoc>(item)) raise_type_error(func, "docs", "a sequence of Doc", item);
    // push_back of a const reference copies the document, so the Python Doc object is left
    // unchanged.
    out.push_back(py::cast<const PyDoc&>(item).doc);
  }
  return out;
}

// The document writes report every engine error as a status, in both forms.
PyStatus status_from(const Status& st) {
  // An engine error becomes a Python error inside status_of, which turns it into the status value
  // rather than letting it propagate.
  if (st.ok()) return status_ok();
  return status_of([&] { pyerr_from_core_err(st.error()); });
}

template <Op op>
PyStatus write_docs(const char* func, PyCollection& c, py::object docs) {
  // Pinning first makes a closed handle raise before the argument is converted.
  engine::CollectionHandle h = c.pin();
  // The conversion touches Python objects, so it must finish before without_gil releases the
  // interpreter lock.
  std::vector<Doc> batch = docs_arg(docs, func);
  return status_from(without_gil([&] { return h.write(op, std::move(batch)); }));
}

PyStatus delete_ids(const char* func, PyCollection& c, py::object ids) {
  engine::CollectionHandle h = c.pin();
  std::vector<std::string> keys = arg_str_list(ids, func, "ids");
  return status_from(without_gil([&] { return h.remove(std::move(keys)); }));
}

DroppedCount delete_by_filter(const char* func, PyCollection& c, py::object filter) {
  engine::CollectionHandle h = c.pin();
  // Refused before the filter is even looked at.
  if (h.read_only()) pyerr_from_core_err(Error::invalid_argument(engine::kReadOnlyMessage));
  // The read-only refusal above comes first, so a read-only handle reports that even for a
  // malformed filter.
  auto text = validate_filter_expr(arg_opt_str(filter, func, "filter"));
  // When validate_filter_expr gives no expression, nothing is deleted and the engine is not
  // called.
  if (!text) return {0};
  return {unwrap(without_gil([&] { return h.delete_by_filter(*text); }))};
}

FoundDoc get_doc(const char* func, PyCollection& c, py::object id) {
  engine::CollectionHandle h = c.pin();
  std::string key = arg_str(id, func, "id");
  std::optional<Doc> d = without_gil([&] { return h.get(key); });
  // The second member is str() of the argument as given, paired with the Doc or None.
  return {d ? wrap_doc(std::move(*d)) : py::none(), py::str(id).cast<std::string>()};
}

py::dict fetch(PyCollection& c, py::object ids, py::object output_fields,
               py::object include_vector) {
  engine::CollectionHandle h = c.pin();
  std::vector<std::string> keys = arg_str_list(ids, "fetch", "ids");
  std::optional<std::vector<std::string>> fields;
  // Leaving output_fields as None means no field list is passed to project_doc.
  if (!output_fields.is_none()) fields = arg_str_list(output_fields, "fetch", "output_fields");
  bool with_vectors = arg_bool(include_vector, "fetch", "include_vector");
  // All argument errors are raised before this point, so a bad argument never reaches the engine.
  std::vector<Doc> found = without_gil([&] { return h.fetch(keys); });
  py::dict out;
  for (Doc& d : found) {
    project_doc(d, fields, with_vectors);
    // The dict is keyed by id, so if found holds two documents with one id, the later one
    // overwrites the earlier.
    py::str key(d.id);
    out[key] = wrap_doc(std::move(d));
  }
  return out;
}

// Ids of the stored documents in storage order (a duplicated id once per
// document), all of them or those a filter expression selects: the way to
// walk a collection, with fetch, without knowing its ids beforehand.
py::list list_ids(PyCollection& c, py::object filter) {
  engine::CollectionHandle h = c.pin();
  auto text = validate_filter_expr(arg_opt_str(filter, "ids", "filter"));
  // The lambdas state the Result type because their branches return different types: the filter's
  // result and a plain vector.
  std::vector<std::string> ids = unwrap(without_gil([&]() -> Result<std::vector<std::string>> {
    return h.read([&](const engine::Collection& coll) -> Result<std::vector<std::string>> {
      if (text) return coll.ids_matching_filter(*text);
      std::vector<std::string> all;
      all.reserve(coll.docs.size());
      // Without a filter every stored document contributes its id, duplicates included.
      coll.docs.for_each([&](const Doc& d) { all.push_back(d.id); });
      return all;
    });
  }));
  py::list out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out[i] = py::str(ids[i]);
  return out;
}

Count count_docs(const char*, PyCollection& c) {
  // Unlike the other methods, the count is read with the interpreter lock still held.
  return {c.pin().count()};
}

void flush(const char*, PyCollection& c) {
  engine::CollectionHandle h = c.pin();
  unwrap(without_gil([&] { return h.flush(); }));
}

}  // namespace

void register_document_methods(py::class_<PyCollection>& cls) {
  const char* write_doc = "Write documents through the log; returns a Status.";
  def_with_status(cls, "insert", "$self, docs", write_doc, &write_docs<Op::Insert>,
                  py::arg("docs"));
  def_with_status(cls, "upsert", "$self, docs", write_doc, &write_docs<Op::Upsert>,
                  py::arg("docs"));
  def_with_status(cls, "update", "$self, docs", write_doc, &write_docs<Op::Update>,
                  py::arg("docs"));
  def_with_status(cls, "delete", "$self, ids",
                  "Delete every document with one of the ids; returns a Status.", &delete_ids,
                  py::arg("ids"));
  def_with_status(cls, "delete_by_filter", "$self, filter",
                  "Delete the documents matching a filter expression.", &delete_by_filter,
                  py::arg("filter"));
  def_with_status(cls, "get", "$self, id", "The first document with this id, or None.", &get_doc,
                  py::arg("id"));
  // fetch uses plain cls.def rather than def_with_status; output_fields and include_vector are
  // keyword-only.
  cls.def("fetch", &fetch, py::arg("ids"), py::kw_only(), py::arg("output_fields") = py::none(),
          py::arg("include_vector") = true,
          sig_doc("fetch($self, ids, *, output_fields=None, include_vector=True)",
                  "Documents by id as a dict id -> Doc; unknown ids are left out.")
              .c_str());
  cls.def("ids", &list_ids, py::arg("filter") = py::none(),
          sig_doc("ids($self, filter=None)",
                  "Ids of the stored documents in storage order, all of them or those the "
                  "filter expression selects.")
              .c_str());
  def_with_status(cls, "count", "$self", "Number of stored documents (duplicate ids counted).",
                  &count_docs);
  def_with_status(cls, "flush", "$self", "Checkpoint now.", &flush);
}

}  // namespace tesk::py_api
