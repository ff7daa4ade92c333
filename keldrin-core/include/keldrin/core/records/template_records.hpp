#pragma once
// Descriptions of the record class templates. A class template cannot compile its reader
// once for every element type, so its description stays in a header: include it only in
// the .cpp files that read or write one of these records.

#include "keldrin/core/records/page.hpp"
#include "keldrin/core/records/versioned.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

template <typename T>
auto keldrin_json_record(json::RecordTag<Page<T>>) {
  // On the wire all three keys are always written, null where a page has no value.
  return json::describe<Page<T>>("Page", json::req("items", &Page<T>::items),
                                 json::opt("nextCursor", &Page<T>::next_cursor),
                                 json::opt("total", &Page<T>::total));
}

// One description for every element type; found by argument-dependent lookup through the
// template argument's namespace.
template <typename T>
auto keldrin_json_record(::keldrin::json::RecordTag<Versioned<T>>) {
  return ::keldrin::json::describe<Versioned<T>>(
      "Versioned", ::keldrin::json::req("items", &Versioned<T>::items),
      ::keldrin::json::req("version", &Versioned<T>::version));
}

}  // namespace keldrin::records
