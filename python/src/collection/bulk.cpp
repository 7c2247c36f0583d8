// Columnar insert: documents given as one array per column instead of a list
// of Doc objects. The columns are turned into the very documents the
// equivalent Doc list holds, then written through the same path as insert,
// so validation, messages, log bytes and status are those of insert.
#include "collection/bulk.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "collection/methods.h"
#include "convert.h"
#include "status.h"

namespace tesk::py_api {

namespace {

// Documents converted between two runs of the interpreter's signal handlers.
constexpr size_t kSignalCheckEvery = 4096;

struct BufferView {
  Py_buffer view{};
  bool held = false;
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held) PyBuffer_Release(&view);
  }
  // Takes the object's strided buffer with its format; false (no Python
  // error left set) when it has none.
  bool take(PyObject* o) {
    if (!PyObject_CheckBuffer(o)) return false;
    if (PyObject_GetBuffer(o, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return false;
    }
    held = true;
    return true;
  }
  // The item code of a native-order buffer ('f', 'd', 'q', ...), or 0.
  char code() const {
    const char* f = view.format;
    if (f == nullptr) return 'B';
    if (*f == '@' || *f == '=') {
      ++f;
    } else if (*f == '<') {
      if constexpr (std::endian::native != std::endian::little) return 0;
      ++f;
    }
    return f[0] != '\0' && f[1] == '\0' ? f[0] : 0;
  }
};

[[noreturn]] void length_error(const char* func, const char* arg, const std::string& name,
                               size_t got, size_t n) {
  raise_py(PyExc_ValueError, std::string(func) + "() argument '" + arg + "': column '" + name +
                                 "' has " + std::to_string(got) + " entries for " +
                                 std::to_string(n) + " ids");
}

std::string column_name(PyObject* key, const char* func, const char* arg) {
  if (!PyUnicode_Check(key)) {
    raise_py(PyExc_TypeError, std::string(func) + "() argument '" + arg +
                                  "' keys must be str, not " + Py_TYPE(key)->tp_name);
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key, &n);
  if (s == nullptr) throw py::error_already_set();
  return std::string(s, static_cast<size_t>(n));
}

// One column of the input, read row by row into the documents.
class Column {
 public:
  virtual ~Column() = default;
  // Sets row i of this column in d (or leaves d without it).
  virtual void fill(size_t i, Doc& d) = 0;
};

// A 2-D float32/float64 array: row i is document i's Dense vector, each
// element narrowed to 32 bits exactly as a 1-D array given to Doc is.
class MatrixColumn : public Column {
 public:
  MatrixColumn(std::string name, PyObject* array) : name_(std::move(name)) { ok_ = read(array); }
  bool ok() const { return ok_; }
  size_t rows() const { return static_cast<size_t>(buf_.view.shape[0]); }
  void fill(size_t i, Doc& d) override {
    const auto dim = static_cast<size_t>(buf_.view.shape[1]);
    const char* row =
        static_cast<const char*>(buf_.view.buf) + static_cast<Py_ssize_t>(i) * stride0_;
    DenseVec v(dim);
    if (f32_ && stride1_ == static_cast<Py_ssize_t>(sizeof(float))) {
      if (dim != 0) std::memcpy(v.data(), row, dim * sizeof(float));
    } else if (f32_) {
      for (size_t j = 0; j < dim; ++j, row += stride1_) {
        float f;
        std::memcpy(&f, row, sizeof f);
        v[j] = f;
      }
    } else {
      for (size_t j = 0; j < dim; ++j, row += stride1_) {
        double x;
        std::memcpy(&x, row, sizeof x);
        v[j] = static_cast<float>(x);
      }
    }
    d.vectors.insert_or_assign(name_, StoredVector(std::move(v)));
  }

 private:
  bool read(PyObject* array) {
    if (!buf_.take(array)) return false;
    const Py_buffer& b = buf_.view;
    if (b.ndim != 2 || b.shape == nullptr || b.strides == nullptr) return false;
    char c = buf_.code();
    if (c == 'f' && b.itemsize == 4) {
      f32_ = true;
    } else if (!(c == 'd' && b.itemsize == 8)) {
      return false;
    }
    stride0_ = b.strides[0];
    stride1_ = b.strides[1];
    return true;
  }

  std::string name_;
  BufferView buf_;
  bool ok_ = false;
  bool f32_ = false;
  Py_ssize_t stride0_ = 0, stride1_ = 0;
};

// Any other sequence of per-document values: vectors converted as Doc
// converts them (None leaves the document without this vector), field
// values as Doc converts them.
class SequenceColumn : public Column {
 public:
  SequenceColumn(std::string name, PyObject* seq, bool vectors, const char* func, const char* arg)
      : name_(std::move(name)), vectors_(vectors) {
    if (PyUnicode_Check(seq) || PyBytes_Check(seq) || !PySequence_Check(seq)) {
      raise_py(PyExc_TypeError, std::string(func) + "() argument '" + arg + "': column '" + name_ +
                                    "' must be a sequence, not " + Py_TYPE(seq)->tp_name);
    }
    PyObject* fast = PySequence_Fast(seq, "not a sequence");
    if (fast == nullptr) throw py::error_already_set();
    items_ = py::reinterpret_steal<py::object>(fast);
  }
  size_t rows() const { return static_cast<size_t>(PySequence_Fast_GET_SIZE(items_.ptr())); }
  void fill(size_t i, Doc& d) override {
    PyObject* item = PySequence_Fast_GET_ITEM(items_.ptr(), static_cast<Py_ssize_t>(i));
    if (vectors_) {
      if (item == Py_None) return;
      d.vectors.insert_or_assign(name_, py_to_stored_vector(item));
    } else {
      d.fields.insert_or_assign(name_, py_to_json(item));
    }
  }

 private:
  std::string name_;
  bool vectors_;
  py::object items_;  // a list or tuple that nothing else can change
};

// A 1-D numeric array of field values: the JSON value Doc makes of each
// element (integers as integers, floats as finite doubles, bools as bools).
class NumericFieldColumn : public Column {
 public:
  NumericFieldColumn(std::string name, PyObject* array) : name_(std::move(name)) {
    ok_ = read(array);
  }
  bool ok() const { return ok_; }
  size_t rows() const { return static_cast<size_t>(buf_.view.shape[0]); }
  void fill(size_t i, Doc& d) override {
    const char* p = static_cast<const char*>(buf_.view.buf) + static_cast<Py_ssize_t>(i) * stride_;
    d.fields.insert_or_assign(name_, value_at(p));
  }

 private:
  template <typename T>
  static T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  Json value_at(const char* p) const {
    switch (kind_) {
      case 'b': return Json(static_cast<int64_t>(load<int8_t>(p)));
      case 'h': return Json(static_cast<int64_t>(load<int16_t>(p)));
      case 'i': return Json(static_cast<int64_t>(load<int32_t>(p)));
      case 'q': return Json(load<int64_t>(p));
      case 'B': return Json(static_cast<int64_t>(load<uint8_t>(p)));
      case 'H': return Json(static_cast<int64_t>(load<uint16_t>(p)));
      case 'I': return Json(static_cast<int64_t>(load<uint32_t>(p)));
      case 'Q': {
        uint64_t u = load<uint64_t>(p);
        if (u > static_cast<uint64_t>(INT64_MAX)) {
          raise_py(PyExc_OverflowError, "Python int too large to convert to C long");
        }
        return Json(static_cast<int64_t>(u));
      }
      case '?': return Json(load<uint8_t>(p) != 0);
      default: {
        double x = kind_ == 'f' ? static_cast<double>(load<float>(p)) : load<double>(p);
        if (!std::isfinite(x)) raise_py(PyExc_ValueError, "cannot serialize NaN/inf to JSON value");
        return Json(x);
      }
    }
  }
  bool read(PyObject* array) {
    if (!buf_.take(array)) return false;
    const Py_buffer& b = buf_.view;
    if (b.ndim != 1 || b.shape == nullptr || b.strides == nullptr) return false;
    char c = buf_.code();
    // Item codes with their sizes; 'l'/'L' are the platform's long.
    struct Kind {
      char code;
      Py_ssize_t size;
      char as;
    } kinds[] = {{'b', 1, 'b'}, {'h', 2, 'h'}, {'i', 4, 'i'}, {'l', 4, 'i'}, {'l', 8, 'q'},
                 {'q', 8, 'q'}, {'B', 1, 'B'}, {'H', 2, 'H'}, {'I', 4, 'I'}, {'L', 4, 'I'},
                 {'L', 8, 'Q'}, {'Q', 8, 'Q'}, {'?', 1, '?'}, {'f', 4, 'f'}, {'d', 8, 'd'}};
    for (const Kind& k : kinds) {
      if (k.code == c && k.size == b.itemsize) kind_ = k.as;
    }
    stride_ = b.strides[0];
    return kind_ != 0;
  }

  std::string name_;
  BufferView buf_;
  bool ok_ = false;
  char kind_ = 0;
  Py_ssize_t stride_ = 0;
};

// Builds the columns of a dict argument in the dict's order, each checked
// to hold one entry per id.
std::vector<std::unique_ptr<Column>> dict_columns(const char* func, py::handle arg,
                                                  const char* name, bool vectors, size_t n) {
  std::vector<std::unique_ptr<Column>> out;
  if (arg.is_none()) return out;
  if (!PyDict_Check(arg.ptr())) raise_type_error(func, name, "dict or None", arg);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(arg.ptr(), &pos, &key, &value)) {
    std::string col = column_name(key, func, name);
    if (vectors) {
      auto m = std::make_unique<MatrixColumn>(col, value);
      if (m->ok()) {
        if (m->rows() != n) length_error(func, name, col, m->rows(), n);
        out.push_back(std::move(m));
        continue;
      }
    } else {
      auto f = std::make_unique<NumericFieldColumn>(col, value);
      if (f->ok()) {
        if (f->rows() != n) length_error(func, name, col, f->rows(), n);
        out.push_back(std::move(f));
        continue;
      }
    }
    auto s = std::make_unique<SequenceColumn>(col, value, vectors, func, name);
    if (s->rows() != n) length_error(func, name, col, s->rows(), n);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::optional<double>> scores_arg(const char* func, py::handle arg, size_t n) {
  std::vector<std::optional<double>> out;
  if (arg.is_none()) return out;
  py::sequence seq = arg_sequence(arg, func, "scores");
  if (py::len(seq) != n) {
    raise_py(PyExc_ValueError, std::string(func) + "() argument 'scores' has " +
                                   std::to_string(py::len(seq)) + " entries for " +
                                   std::to_string(n) + " ids");
  }
  out.reserve(n);
  for (py::handle s : seq) out.push_back(arg_opt_f64(s, func, "scores"));
  return out;
}

PyStatus insert_columns(const char* func, PyCollection& c, py::object ids, py::object vectors,
                        py::object fields, py::object scores) {
  engine::CollectionHandle h = c.pin();
  std::vector<std::string> keys = arg_str_list(ids, func, "ids");
  const size_t n = keys.size();
  std::vector<std::optional<double>> score = scores_arg(func, scores, n);
  std::vector<std::unique_ptr<Column>> vec_cols = dict_columns(func, vectors, "vectors", true, n);
  std::vector<std::unique_ptr<Column>> field_cols = dict_columns(func, fields, "fields", false, n);
  std::vector<Doc> batch(n);
  for (size_t i = 0; i < n; ++i) {
    // Ctrl-C while a large batch is converted stops the call before anything
    // is written.
    if (i % kSignalCheckEvery == kSignalCheckEvery - 1 && PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
    Doc& d = batch[i];
    d.id = std::move(keys[i]);
    if (!score.empty()) d.score = score[i];
    for (auto& col : vec_cols) col->fill(i, d);
    for (auto& col : field_cols) col->fill(i, d);
  }
  Status st =
      without_gil([&] { return h.write(engine::WalRecord::Op::Insert, std::move(batch)); });
  if (st.ok()) return status_ok();
  return status_of([&] { pyerr_from_core_err(st.error()); });
}

}  // namespace

void register_bulk_methods(py::class_<PyCollection>& cls) {
  def_with_status(
      cls, "insert_columns", "$self, ids, vectors=None, fields=None, scores=None",
      "Insert documents given column by column; returns a Status.\n\n"
      "ids is a sequence of n id strings. vectors maps a vector column to a 2-D float32 or\n"
      "float64 array of n rows (or any sequence of n vectors, None for a document without\n"
      "one); fields maps a field to a sequence or 1-D array of n values; scores is a\n"
      "sequence of n floats or None. Row i of every column belongs to ids[i]. The call is\n"
      "exactly insert() of the equivalent Doc list: the same checks, messages, log record\n"
      "and status, with one copy of the arrays instead of one Python object per document.",
      &insert_columns, py::arg("ids"), py::arg("vectors") = py::none(),
      py::arg("fields") = py::none(), py::arg("scores") = py::none());
}

}  // namespace tesk::py_api
