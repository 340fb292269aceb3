#pragma once

// The capture time a stream frame may carry: a google.protobuf.Timestamp
// field at the top of the message or inside its frame. Found by reflection so
// the benchmark builds and runs whether or not the messages have it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace bench {

namespace pb = google::protobuf;

// Path of message fields from the top of `d` to the capture timestamp; empty
// when the message has none. A field whose name mentions "capture" wins over
// any other timestamp; the feedback header's own timestamp is never used.
inline std::vector<const pb::FieldDescriptor*> captureTimePath(const pb::Descriptor* d) {
  std::vector<const pb::FieldDescriptor*> best;
  bool best_named = false;
  auto consider = [&](std::vector<const pb::FieldDescriptor*> path) {
    const bool named = path.back()->name().find("capture") != std::string::npos;
    if (best.empty() || (named && !best_named)) {
      best = std::move(path);
      best_named = named;
    }
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->is_repeated() || f->type() != pb::FieldDescriptor::TYPE_MESSAGE || f->name() == "header") continue;
    if (f->message_type()->full_name() == "google.protobuf.Timestamp") {
      consider({f});
      continue;
    }
    const pb::Descriptor* inner = f->message_type();
    for (int j = 0; j < inner->field_count(); ++j) {
      const pb::FieldDescriptor* g = inner->field(j);
      if (!g->is_repeated() && g->type() == pb::FieldDescriptor::TYPE_MESSAGE &&
          g->message_type()->full_name() == "google.protobuf.Timestamp") {
        consider({f, g});
      }
    }
  }
  return best;
}

inline std::string pathText(const std::vector<const pb::FieldDescriptor*>& path) {
  std::string s;
  for (const auto* f : path) s += (s.empty() ? "" : ".") + f->name();
  return s;
}

// The timestamp as a system-clock time; nullopt when absent or unset.
inline std::optional<std::chrono::system_clock::time_point> readCaptureTime(
    const pb::Message& m, const std::vector<const pb::FieldDescriptor*>& path) {
  if (path.empty()) return std::nullopt;
  const pb::Message* cur = &m;
  for (const auto* f : path) {
    if (!cur->GetReflection()->HasField(*cur, f)) return std::nullopt;
    cur = &cur->GetReflection()->GetMessage(*cur, f);
  }
  const pb::Descriptor* ts = cur->GetDescriptor();
  const pb::Reflection* r = cur->GetReflection();
  const std::int64_t s = r->GetInt64(*cur, ts->FindFieldByName("seconds"));
  const std::int32_t n = r->GetInt32(*cur, ts->FindFieldByName("nanos"));
  if (s == 0 && n == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(s) + std::chrono::nanoseconds(n)));
}

inline void writeCaptureTime(pb::Message& m, const std::vector<const pb::FieldDescriptor*>& path,
                             std::chrono::system_clock::time_point t) {
  if (path.empty()) return;
  pb::Message* cur = &m;
  for (const auto* f : path) cur = cur->GetReflection()->MutableMessage(cur, f);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const pb::Descriptor* ts = cur->GetDescriptor();
  cur->GetReflection()->SetInt64(cur, ts->FindFieldByName("seconds"), ns / 1'000'000'000);
  cur->GetReflection()->SetInt32(cur, ts->FindFieldByName("nanos"), static_cast<std::int32_t>(ns % 1'000'000'000));
}

}  // namespace bench
