/*
 * Writes and reads collection schemas as JSON, keeping a vector column's built graph and IVF lists
 * as typed structures outside its index_param JSON. Readers extract them while parsing: the graph
 * is streamed directly into integer form, and IVF lists are absorbed once the object has been
 * read. Writers splice them back in at their sorted key positions, so the output has the same
 * layout as a plain object that contains those members. Equality compares the typed structures by
 * content rather than by pointer.
 */
#include "tesk/engine/index/schema_json.h"

#include <functional>
#include <vector>

#include "tesk/engine/index/ivf_structure.h"
#include "tesk/engine/index/proximity_graph.h"
#include "tesk/model_json.h"

namespace tesk {

namespace {

// A member of a column's index metadata held apart from its JSON value.
struct HeldMember {
  const char* key;
  // Streams the member's value at the writer's current position; the key is written by the caller.
  std::function<void(JsonWriter&)> write;
};

// The members a column holds apart, in key order.
std::vector<HeldMember> held_members(const VectorSchema& v) {
  // The lambdas capture v by reference, so the list must be used while v is alive. The push order
  // coarse_centroids, graph, postings is their byte order, which the merge in
  // write_vector_index_param depends on.
  std::vector<HeldMember> out;
  if (v.ivf) out.push_back({"coarse_centroids", [&](JsonWriter& w) { engine::write_ivf_centroids(w, *v.ivf); }});
  if (v.graph) out.push_back({"graph", [&](JsonWriter& w) { engine::write_graph_json(w, *v.graph); }});
  if (v.ivf) out.push_back({"postings", [&](JsonWriter& w) { engine::write_ivf_postings(w, *v.ivf); }});
  return out;
}

}  // namespace

// The column's index metadata with its built structures streamed in at
// their keys' sorted places, straight from their typed form.
static void write_vector_index_param(JsonWriter& w, const VectorSchema& v) {
  std::vector<HeldMember> held = held_members(v);
  // With nothing held apart, or with an index_param that is not an object, the stored value is
  // written unchanged.
  if (held.empty() || !v.index_param || !v.index_param->is_object()) {
    write_index_param(w, v.index_param);
    return;
  }
  w.key("index_param");
  w.begin_object();
  size_t next = 0;
  for (const auto& [k, e] : v.index_param->items()) {
    // Sorted merge, which assumes items() yields keys in ascending order. Example: keys
    // "a","m","z" come out as a, coarse_centroids, graph, m, postings, z.
    while (next < held.size() && k > held[next].key) {
      w.key(held[next].key);
      held[next++].write(w);
    }
    w.key(k);
    w.value(e);
  }
  // Held members that sort after every stored key go at the end.
  for (; next < held.size(); ++next) {
    w.key(held[next].key);
    held[next].write(w);
  }
  w.end_object();
}

void write_vector_schema(JsonWriter& w, const VectorSchema& v) {
  w.begin_object();
  w.key("name");
  w.string(v.name);
  w.key("data_type");
  w.string(data_type_name(v.data_type));
  w.key("dimension");
  w.u64(v.dimension);
  write_vector_index_param(w, v);
  w.end_object();
}

// The graph member is erased only when it parses into a graph; IVF lists are absorbed afterwards
// in the same way.
void VectorSchema::absorb_built_structures() {
  if (!index_param || !index_param->is_object()) return;
  auto it = index_param->find("graph");
  if (it != index_param->end()) {
    if (auto g = engine::graph_from_json(*it)) {
      graph = std::move(g);
      index_param->erase(it);
    }
  }
  engine::absorb_ivf_lists(*this);
}

// Rebuilds the full JSON with the structures put back; this is a copy, and the column keeps its
// split form.
std::optional<Json> VectorSchema::index_param_json() const {
  if ((!graph && !ivf) || !index_param || !index_param->is_object()) return index_param;
  Json out = *index_param;
  if (graph) out["graph"] = graph->to_json();
  if (ivf) {
    out["coarse_centroids"] = engine::ivf_centroids_json(*ivf);
    out["postings"] = engine::ivf_postings_json(*ivf);
  }
  return out;
}

namespace {

// Sharing the same pointer, including both null, counts as equal; a single null side is unequal.
template <class T>
bool same_structure(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  return a == b || (a && b && a->same_as(*b));
}

}  // namespace

bool VectorSchema::operator==(const VectorSchema& o) const {
  return name == o.name && data_type == o.data_type && dimension == o.dimension &&
         index_param == o.index_param && same_structure(graph, o.graph) &&
         same_structure(ivf, o.ivf);
}

void write_collection_schema(JsonWriter& w, const CollectionSchema& s) {
  w.begin_object();
  w.key("name");
  w.string(s.name);
  w.key("fields");
  w.begin_array();
  for (const auto& f : s.fields) write_field_schema(w, f);
  w.end_array();
  w.key("vectors");
  w.begin_array();
  for (const auto& v : s.vectors) write_vector_schema(w, v);
  w.end_array();
  w.end_object();
}

std::string collection_schema_to_json(const CollectionSchema& s, bool pretty) {
  std::string out;
  JsonWriter w(out, pretty);
  write_collection_schema(w, s);
  return out;
}

// ---------------------------------------------------------------- readers

namespace {

// A column's index metadata; a graph member that a search could walk goes
// straight into the integer form without ever becoming JSON values. Repeated
// keys: the later one wins, as everywhere.
void read_vector_index_param(JsonReader& r, VectorSchema& v) {
  // Cleared first, so a repeated index_param does not inherit structures from an earlier one.
  v.graph.reset();
  v.ivf.reset();
  if (r.peek() != '{') {
    v.index_param = read_record_optional_value(r);
    return;
  }
  Json obj = Json::object();
  auto& map = obj.get_ref<Json::object_t&>();
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    // Later keys win: a parsed graph erases any earlier plain "graph" value, and an unparsed one
    // drops any earlier parsed graph.
    if (key == "graph") {
      engine::ParsedGraph g = engine::read_graph_json(r);
      if (g.graph) {
        v.graph = std::move(g.graph);
        map.erase(key);
      } else {
        v.graph.reset();
        map[key] = std::move(*g.other);
      }
    } else {
      map[key] = r.parse_value();
    }
  }
  v.index_param = std::move(obj);
  // IVF lists are absorbed only after every key is read, so repeated keys are already resolved.
  engine::absorb_ivf_lists(v);
}

}  // namespace

VectorSchema read_vector_schema(JsonReader& r) {
  if (r.peek() != '{') record_invalid_type(r.parse_value(), "struct VectorSchema");
  VectorSchema v;
  FieldTracker t({"name", "data_type", "dimension", "index_param"});
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (t.see(key)) {
      case 0: v.name = r.parse_string(); break;
      case 1: v.data_type = read_data_type(r); break;
      case 2: v.dimension = read_record_u32(r); break;
      case 3: read_vector_index_param(r, v); break;
      default: r.skip_value();
    }
  }
  // index_param is optional; name, data_type and dimension are required.
  t.require({0, 1, 2});
  return v;
}

CollectionSchema read_collection_schema(JsonReader& r) {
  if (r.peek() != '{') record_invalid_type(r.parse_value(), "struct CollectionSchema");
  CollectionSchema s;
  FieldTracker t({"name", "fields", "vectors"});
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (t.see(key)) {
      case 0: s.name = r.parse_string(); break;
      case 1:
        if (r.peek() != '[') record_invalid_type(r.parse_value(), "a sequence");
        r.begin_array();
        while (r.next_element()) s.fields.push_back(read_field_schema(r));
        break;
      case 2:
        if (r.peek() != '[') record_invalid_type(r.parse_value(), "a sequence");
        r.begin_array();
        while (r.next_element()) s.vectors.push_back(read_vector_schema(r));
        break;
      default: r.skip_value();
    }
  }
  t.require({0, 1, 2});
  return s;
}

Result<CollectionSchema> collection_schema_from_json(std::string_view text) {
  return read_whole<CollectionSchema>(text,
                                      [](JsonReader& r) { return read_collection_schema(r); });
}

}  // namespace tesk
