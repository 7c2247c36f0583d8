// Document methods of the collection handle.
#include <unordered_map>

#include "args.h"
#include "convert.h"
#include "collection/crud.h"
#include "collection/helpers.h"
#include "collection/ops.h"
#include "pymodels.h"
#include "status.h"

namespace tesk::py_api {

namespace {

std::vector<Doc> docs_arg(py::handle obj, const char* func) {
  py::sequence seq = arg_sequence(obj, func, "docs");
  std::vector<Doc> out;
  out.reserve(py::len(seq));
  for (py::handle item : seq) {
    if (!py::isinstance<PyDoc>(item)) raise_type_error(func, "docs", "a sequence of Doc", item);
    out.push_back(py::cast<const PyDoc&>(item).doc);
  }
  return out;
}

Status validate_vectors(PyCollection& h, const std::vector<Doc>& docs) {
  std::shared_lock<std::shared_mutex> rl(h.state->rw);
  return h.state->coll.validate_doc_vectors(docs);
}

PyStatus write_record(PyCollection& h, engine::WalRecord record) {
  if (record.op != engine::WalRecord::Op::Delete) {
    Status valid = validate_vectors(h, record.docs);
    if (!valid.ok()) return status_of([&] { pyerr_from_core_err(valid.error()); });
  }
  Status st;
  {
    py::gil_scoped_release nogil;
    st = write_with_wal_nogil(h, std::move(record));
  }
  if (st.ok()) return status_ok();
  return status_of([&] { pyerr_from_core_err(st.error()); });
}

}  // namespace

PyStatus write_docs(PyCollection& h, py::handle docs, engine::WalRecord::Op op, const char* func) {
  engine::WalRecord record;
  record.op = op;
  record.docs = docs_arg(docs, func);
  return write_record(h, std::move(record));
}

PyStatus delete_ids(PyCollection& h, py::handle ids, const char* func) {
  engine::WalRecord record;
  record.op = engine::WalRecord::Op::Delete;
  record.ids = arg_str_list(ids, func, "ids");
  return write_record(h, std::move(record));
}

uint64_t delete_by_filter(PyCollection& h, py::handle filter, const char* func) {
  require_writable(h);
  auto text = validate_filter_expr(arg_opt_str(filter, func, "filter"));
  if (!text) return 0;
  engine::WalRecord record;
  record.op = engine::WalRecord::Op::Delete;
  {
    std::shared_lock<std::shared_mutex> rl(h.state->rw);
    record.ids = unwrap(h.state->coll.ids_matching_filter(*text));
  }
  if (record.ids.empty()) return 0;
  uint64_t n = record.ids.size();
  Status st;
  {
    py::gil_scoped_release nogil;
    st = write_with_wal_nogil(h, std::move(record));
  }
  unwrap(st);
  return n;
}

py::object get_doc(PyCollection& h, py::handle id, const char* func) {
  std::string key = arg_str(id, func, "id");
  std::optional<Doc> d;
  {
    std::shared_lock<std::shared_mutex> rl(h.state->rw);
    d = h.state->coll.get(key);
  }
  if (!d) return py::none();
  return wrap_doc(std::move(*d));
}

py::dict fetch(PyCollection& h, py::handle ids, py::handle output_fields,
               py::handle include_vector) {
  std::vector<std::string> keys = arg_str_list(ids, "fetch", "ids");
  std::optional<std::vector<std::string>> fields;
  if (!output_fields.is_none()) fields = arg_str_list(output_fields, "fetch", "output_fields");
  bool with_vectors = arg_bool(include_vector, "fetch", "include_vector");
  std::unordered_map<std::string, Doc> found;
  {
    std::shared_lock<std::shared_mutex> rl(h.state->rw);
    for (const std::string& k : keys) {
      std::optional<Doc> d = h.state->coll.get(k);
      if (!d) continue;
      project_doc(*d, fields, with_vectors);
      found.insert_or_assign(k, std::move(*d));
    }
  }
  py::dict out;
  for (auto& [k, d] : found) out[py::str(k)] = wrap_doc(std::move(d));
  return out;
}

uint64_t count_docs(PyCollection& h) {
  std::shared_lock<std::shared_mutex> rl(h.state->rw);
  return h.state->coll.docs.size();
}

void flush(PyCollection& h) {
  require_writable(h);
  require_current(h);
  std::shared_lock<std::shared_mutex> rl(h.state->rw);
  unwrap(checkpoint_and_reset(h));
}

}  // namespace tesk::py_api
