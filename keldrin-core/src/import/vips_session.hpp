#pragma once
// The image library's process-wide set-up and the small RAII pieces around its objects. Kept
// private to the import module: no public header names the library.

#include <vips/vips.h>

#include <string>

namespace keldrin::import::detail {

// Starts the library once per process: untrusted loaders (the ImageMagick family and the
// like) blocked, the operation cache off so decoded buffers are not kept alive after use.
// Throws AppError::io when the library cannot start.
void ensure_vips();

// The library's accumulated error text (trimmed), cleared afterwards; "unknown error" when
// it has none.
std::string take_vips_error();

class VipsRef {
 public:
  VipsRef() = default;
  explicit VipsRef(VipsImage* image) noexcept : image_(image) {}
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  VipsRef(VipsRef&& other) noexcept : image_(other.image_) { other.image_ = nullptr; }
  VipsRef& operator=(VipsRef&& other) noexcept {
    if (this != &other) {
      reset();
      image_ = other.image_;
      other.image_ = nullptr;
    }
    return *this;
  }
  ~VipsRef() { reset(); }
  void reset() noexcept {
    if (image_ != nullptr) g_object_unref(image_);
    image_ = nullptr;
  }
  VipsImage* get() const noexcept { return image_; }
  VipsImage** out() noexcept {
    reset();
    return &image_;
  }
  explicit operator bool() const noexcept { return image_ != nullptr; }

 private:
  VipsImage* image_ = nullptr;
};

}  // namespace keldrin::import::detail
