// The graph's text form: exactly the bytes of the equivalent JSON value, at
// any depth, in schema files; irregular graphs round-trip untouched.
#include "tesk/engine/index/schema_json.h"
#include "tesk/engine/index/proximity_graph.h"

#include <gtest/gtest.h>

#include "tesk/model_json.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

GraphPtr small_graph() {
  GraphLists l;
  // The id c"q contains a quote, so every writer must escape it; the golden texts show it as c\"q.
  l.adj = {
      {"b", {"a", "c\"q"}}, {"a", {}}, {"c\"q", {"b"}}, {"a", {"b"}}};  // "a" repeats: later wins
  // The written entry_id is b, the first of these, and entry_ids keeps this order rather than
  // being sorted.
  l.entry_ids = {"b", "a"};
  return make_graph(l);
}

// The graph is held in v.graph apart from index_param; the writers place it inside index_param
// under the key graph.
CollectionSchema schema_with(GraphPtr g) {
  CollectionSchema s;
  s.name = "c";
  VectorSchema v;
  v.name = "v";
  v.data_type = DataType::VectorFp32;
  v.dimension = 2;
  v.index_param = Json{{"type", 1}, {"m", 2}, {"built", true}};
  v.graph = std::move(g);
  s.vectors.push_back(v);
  return s;
}

}  // namespace

TEST(ProximityGraph, SchemaFileGoldenBytes) {
  std::string text = collection_schema_to_json(schema_with(small_graph()), true);
  // Keys come out sorted both in index_param (built, graph, m, type) and in adj (a, b, c"q),
  // whatever order they were given in; a appears once, with the later list.
  EXPECT_EQ(text, R"({
  "name": "c",
  "fields": [],
  "vectors": [
    {
      "name": "v",
      "data_type": "VectorFp32",
      "dimension": 2,
      "index_param": {
        "built": true,
        "graph": {
          "adj": {
            "a": [
              "b"
            ],
            "b": [
              "a",
              "c\"q"
            ],
            "c\"q": [
              "b"
            ]
          },
          "entry_id": "b",
          "entry_ids": [
            "b",
            "a"
          ]
        },
        "m": 2,
        "type": 1
      }
    }
  ]
})");
  std::string compact = collection_schema_to_json(schema_with(small_graph()), false);
  EXPECT_EQ(
      compact,
      R"({"name":"c","fields":[],"vectors":[{"name":"v","data_type":"VectorFp32","dimension":2,)"
      R"("index_param":{"built":true,"graph":{"adj":{"a":["b"],"b":["a","c\"q"],"c\"q":["b"]},)"
      R"("entry_id":"b","entry_ids":["b","a"]},"m":2,"type":1}}]})");

  // Read back: the graph leaves the JSON value and comes back identical.
  auto back = collection_schema_from_json(text);
  ASSERT_TRUE(back.ok());
  const VectorSchema& v = back->vectors[0];
  ASSERT_TRUE(v.graph);
  // Reading lifts the graph out of index_param into v.graph, so the JSON value keeps only the
  // other keys.
  EXPECT_FALSE(v.index_param->contains("graph"));
  // Writing the parsed schema again gives the same bytes, and index_param_json puts the graph back
  // under graph.
  EXPECT_EQ(collection_schema_to_json(*back, true), text);
  EXPECT_EQ(*back, schema_with(small_graph()));
  EXPECT_EQ((*v.index_param_json())["graph"]["entry_id"], "b");
}

// write_graph_json streams into a JsonWriter; pretty output depends on nesting depth, so it is
// compared with json_dump of to_json wrapped in 0 to 3 arrays, in both modes.
TEST(ProximityGraph, WriterMatchesJsonWriterAtEveryDepth) {
  GraphLists l;
  for (int i = 0; i < 30; ++i) {
    std::vector<std::string> nbs;
    // i % 5 gives 0 to 4 neighbours per node, and ids taken mod 33 include n30..n32, which have no
    // list of their own.
    for (int k = 0; k < i % 5; ++k) nbs.push_back("n" + std::to_string((i * 7 + k) % 33));
    l.adj.push_back({"n" + std::to_string(i), nbs});
  }
  // entry_ids repeats n3 and names n31, which has no adjacency list.
  l.entry_ids = {"n3", "n31", "n3"};
  for (GraphPtr g : {small_graph(), make_graph(l), make_graph(GraphLists{})}) {
    Json value = g->to_json();
    for (bool pretty : {false, true}) {
      for (size_t depth = 0; depth < 4; ++depth) {
        // The value nested `depth` arrays deep, written by the JSON writer.
        Json wrapped = value;
        for (size_t d = 0; d < depth; ++d) wrapped = Json::array({wrapped});
        std::string want = json_dump(wrapped, pretty);
        std::string got;
        JsonWriter w(got, pretty);
        for (size_t d = 0; d < depth; ++d) w.begin_array();
        write_graph_json(w, *g);
        for (size_t d = 0; d < depth; ++d) w.end_array();
        EXPECT_EQ(got, want) << pretty << " " << depth;
      }
    }
  }
}

TEST(ProximityGraph, IrregularShapesRoundTripExactly) {
  const char* cases[] = {
      R"({"adj":{"a":5,"b":["a",1,null,"zz"]},"entry_id":"a","entry_ids":["a"]})",
      R"({"adj":{"a":["b"]},"entry_id":7,"entry_ids":"x"})",
      R"({"adj":{"a":["b"]},"entry_ids":["a",2],"extra":{"k":[1,2]}})",
      R"({"adj":{}})",
      R"({"adj":[],"entry_id":"a","entry_ids":[]})",
      R"({"adj":{"a":["b"]},"adj":3,"entry_id":"a","entry_ids":[]})",
      R"([1,2])",
      R"("graph")",
  };
  for (const char* graph : cases) {
    // Each case sits between keys a and z, so the graph's place among its siblings is checked too.
    std::string text = std::string(R"({"name":"c","fields":[],"vectors":[{"name":"v",)") +
                       R"("data_type":"VectorFp32","dimension":0,"index_param":{"a":1,"graph":)" +
                       graph + R"(,"z":null}}]})";
    auto parsed = collection_schema_from_json(text);
    ASSERT_TRUE(parsed.ok()) << graph;
    Json dom = json_parse(text).value();
    // What the plain writer prints for the same metadata held as JSON.
    CollectionSchema plain = *parsed;
    // plain holds the same index_param as raw JSON taken from the DOM and no graph object, giving
    // the reference output.
    plain.vectors[0].graph = nullptr;
    plain.vectors[0].index_param = dom["vectors"][0]["index_param"];
    EXPECT_EQ(collection_schema_to_json(*parsed, false), collection_schema_to_json(plain, false))
        << graph;
    EXPECT_EQ(collection_schema_to_json(*parsed, true), collection_schema_to_json(plain, true))
        << graph;
    // The whole value as one JSON equals the DOM's.
    EXPECT_EQ(*parsed->vectors[0].index_param_json(), dom["vectors"][0]["index_param"]) << graph;
  }
  // Search-relevant content of an irregular graph: non-arrays are empty
  // lists, non-strings are gone, an `entry_id` that is no string is absent.
  auto g = graph_from_text(cases[0]);
  ASSERT_TRUE(g.ok() && *g);
  const ProximityGraph& pg = **g;
  // In cases[0], a's value 5 is no array, so a has an empty list; b keeps the strings a and zz; zz
  // is listed but has no list; listed_edge_count is 4, the length of b's raw list.
  uint32_t a = pg.find("a"), b = pg.find("b");
  EXPECT_TRUE(pg.has_adj(a));
  EXPECT_TRUE(pg.neighbours(a).empty());
  ASSERT_EQ(pg.neighbours(b).size(), 2u);
  EXPECT_EQ(pg.id(pg.neighbours(b)[1]), "zz");
  EXPECT_FALSE(pg.has_adj(pg.find("zz")));
  EXPECT_EQ(pg.adj_count(), 2u);
  EXPECT_EQ(pg.listed_edge_count(), 4u);
  // In cases[1], entry_id is the number 7 and entry_ids is a string, so both are treated as
  // absent.
  auto g2 = graph_from_text(cases[1]);
  EXPECT_EQ((*g2)->entry_id(), ProximityGraph::kNone);
  EXPECT_TRUE((*g2)->entry_ids().empty());
}

// Node numbers are ranks in byte order over all ids, neighbours included: "" < \x01 < B < a <
// \xc3\xa9, so a is node 3.
TEST(ProximityGraph, NodeNumbersAreByteOrderRanks) {
  GraphLists l;
  l.adj = {{"\xc3\xa9", {"B"}}, {"a", {"\x01"}}, {"B", {}}};
  GraphPtr g = make_graph(l);
  std::vector<std::string> want = {"", "\x01", "B", "a", "\xc3\xa9"};
  EXPECT_EQ(g->ids(), want);  // "" is there for `entry_id`
  // Node 0 is the empty id, which has no adjacency list.
  EXPECT_FALSE(g->has_adj(0));
  EXPECT_EQ(g->find("a"), 3u);
  EXPECT_EQ(g->find("nope"), ProximityGraph::kNone);
}
