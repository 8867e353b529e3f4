// A tiny ONNX file in the shape of a VITS voice, written by hand in the
// protobuf wire format: the six inputs the runtime feeds, one output that
// repeats a fixed tone whatever the text, and the metadata it reads.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace cv::test_onnx {

inline void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
inline void tag(std::string& out, int field, int wire) { varint(out, (static_cast<uint64_t>(field) << 3) | wire); }
inline void num(std::string& out, int field, uint64_t v) {
  tag(out, field, 0);
  varint(out, v);
}
inline void bytes(std::string& out, int field, const std::string& v) {
  tag(out, field, 2);
  varint(out, v.size());
  out += v;
}

enum ElemType { kFloat = 1, kInt64 = 7 };

// A dimension is a number, or a name for one decided at run time.
struct Dim {
  int64_t value = 0;
  std::string param;
};

inline std::string value_info(const std::string& name, ElemType type, const std::vector<Dim>& dims) {
  std::string shape;
  for (const Dim& d : dims) {
    std::string dim;
    if (d.param.empty()) num(dim, 1, static_cast<uint64_t>(d.value));
    else bytes(dim, 2, d.param);
    bytes(shape, 1, dim);
  }
  std::string tensor;
  num(tensor, 1, type);
  bytes(tensor, 2, shape);
  std::string type_proto;
  bytes(type_proto, 1, tensor);
  std::string vi;
  bytes(vi, 1, name);
  bytes(vi, 2, type_proto);
  return vi;
}

inline std::string node(const std::vector<std::string>& in, const std::string& out, const std::string& op) {
  std::string n;
  for (const auto& i : in) bytes(n, 1, i);
  bytes(n, 2, out);
  bytes(n, 4, op);
  return n;
}

inline std::string float_tensor(const std::string& name, const std::vector<int64_t>& dims,
                                const std::vector<float>& values) {
  std::string t;
  for (int64_t d : dims) num(t, 1, static_cast<uint64_t>(d));
  num(t, 2, kFloat);
  bytes(t, 8, name);
  std::string raw(values.size() * sizeof(float), '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  bytes(t, 9, raw);
  return t;
}

// sample_rate and n_speakers are what the engine then reports.
inline std::string vits_like_model(int sample_rate, int speakers, size_t samples = 1600) {
  std::vector<float> tone(samples);
  for (size_t i = 0; i < samples; ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.25f);

  std::string graph;
  bytes(graph, 1, node({"tone"}, "y", "Identity"));
  bytes(graph, 2, "tiny_vits");
  bytes(graph, 5, float_tensor("tone", {1, 1, static_cast<int64_t>(samples)}, tone));
  bytes(graph, 11, value_info("x", kInt64, {{1, {}}, {0, "n"}}));
  bytes(graph, 11, value_info("x_length", kInt64, {{1, {}}}));
  bytes(graph, 11, value_info("noise_scale", kFloat, {{1, {}}}));
  bytes(graph, 11, value_info("length_scale", kFloat, {{1, {}}}));
  bytes(graph, 11, value_info("noise_scale_w", kFloat, {{1, {}}}));
  bytes(graph, 11, value_info("sid", kInt64, {{1, {}}}));
  bytes(graph, 12, value_info("y", kFloat, {{1, {}}, {1, {}}, {static_cast<int64_t>(samples), {}}}));

  std::string opset;
  bytes(opset, 1, "");
  num(opset, 2, 13);

  std::string model;
  num(model, 1, 8);  // IR version
  bytes(model, 2, "corvenna-test");
  bytes(model, 7, graph);
  bytes(model, 8, opset);
  const std::pair<std::string, std::string> meta[] = {
      {"model_type", "vits"},     {"sample_rate", std::to_string(sample_rate)},
      {"add_blank", "0"},         {"n_speakers", std::to_string(speakers)},
      {"language", "Chinese"},    {"punctuation", ""},
      {"comment", "test"},
  };
  for (const auto& [k, v] : meta) {
    std::string entry;
    bytes(entry, 1, k);
    bytes(entry, 2, v);
    bytes(model, 14, entry);
  }
  return model;
}

// Tokens and a lexicon for the few words the tests speak.
inline std::string tiny_tokens() { return "_ 0\nn 1\ni3 2\nh 3\nao3 4\n"; }
inline std::string tiny_lexicon() { return "你 n i3\n好 h ao3\n"; }

}  // namespace cv::test_onnx
