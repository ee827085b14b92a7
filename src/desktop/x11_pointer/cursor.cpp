#include "desktop/x11_pointer/cursor.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <openssl/evp.h>
// Xlib's Status macro would hide ours.
#undef Status

#include <algorithm>
#include <array>
#include <cstring>

#include "desktop/x11_geometry/x_error.hpp"

namespace lumora::desktop::x11_pointer {
namespace {

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

void PutLE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::string ShapeID(const RGBA& img, int w, int h, int hx, int hy) {
  std::array<std::uint8_t, 16> head{};
  PutLE32(head.data(), static_cast<std::uint32_t>(w));
  PutLE32(head.data() + 4, static_cast<std::uint32_t>(h));
  PutLE32(head.data() + 8, static_cast<std::uint32_t>(hx));
  PutLE32(head.data() + 12, static_cast<std::uint32_t>(hy));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return "";
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, head.data(), head.size()) == 1;
  const std::size_t row = 4 * static_cast<std::size_t>(w);
  for (int y = 0; ok && y < h; ++y) {
    ok = EVP_DigestUpdate(ctx, img.Pix.data() + img.PixOffset(img.Rect.Min.X, img.Rect.Min.Y + y), row) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len < 12) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(24);
  for (int i = 0; i < 12; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0xf]);
  }
  return id;
}

}  // namespace

struct Cursor::Connection {
  std::unique_ptr<Display, x11_geometry::DisplayCloser> display;
  bool xfixes = false;
};

Cursor::Cursor() = default;
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;

Status Cursor::UpdateCursor() {
  if (!connection_) {
    std::unique_ptr<Display, x11_geometry::DisplayCloser> display(x11_geometry::OpenDisplay());
    if (!display) return Fail(std::string(kErrOpenDisplay));
    int event_base = 0;
    int error_base = 0;
    const bool xfixes = XFixesQueryExtension(display.get(), &event_base, &error_base);
    connection_ = std::make_unique<Connection>(Connection{std::move(display), xfixes});
  }
  Display* display = connection_->display.get();
  std::unique_ptr<XFixesCursorImage, XFreeDeleter> image;
  {
    x11_geometry::ErrorTrap trap(display);
    if (connection_->xfixes) image.reset(XFixesGetCursorImage(display));
    if (!trap.Take()) image.reset();
  }
  if (!image) {
    connection_.reset();
    return Fail(std::string(kErrNoCursorImage));
  }
  const std::size_t n = static_cast<std::size_t>(image->width) * image->height;
  Apply(CursorImage{image->x, image->y, image->width, image->height, image->xhot, image->yhot,
                    static_cast<std::uint64_t>(image->cursor_serial),
                    std::span<const unsigned long>(image->pixels, n)});
  return Ok();
}

void Cursor::Apply(const CursorImage& image) {
  X = image.x;
  Y = image.y;
  Visible = true;
  std::optional<std::uint64_t> identity;
  if (image.serial != 0) identity = image.serial;
  if (identity && identity == uniqueIdentifier_ && Img) return;
  Width = image.width;
  Height = image.height;
  HotspotX = image.xhot;
  HotspotY = image.yhot;
  uniqueIdentifier_ = identity;
  auto img = mediadevices::frames::NewRGBA(mediadevices::frames::Rect(0, 0, Width, Height));
  const std::size_t n = std::min(image.pixels.size(), static_cast<std::size_t>(Width) * Height);
  std::uint8_t* out = img->Pix.data();
  for (std::size_t i = 0; i < n; ++i) {
    const auto argb = static_cast<std::uint32_t>(image.pixels[i]);
    out[4 * i + 0] = static_cast<std::uint8_t>(argb >> 16);
    out[4 * i + 1] = static_cast<std::uint8_t>(argb >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(argb);
    out[4 * i + 3] = static_cast<std::uint8_t>(argb >> 24);
  }
  Img = std::move(img);
  snapshotID_.clear();
  snapshotImage_.reset();
}

std::pair<std::string, std::shared_ptr<const RGBA>> Cursor::Snapshot() {
  if (!Img || Width < 1 || Height < 1) return {"", nullptr};
  if (!snapshotID_.empty() && snapshotImage_) return {snapshotID_, snapshotImage_};
  auto copy = std::make_shared<RGBA>(Img->Rect);
  std::memcpy(copy->Pix.data(), Img->Pix.data(), std::min(copy->Pix.size(), Img->Pix.size()));
  std::string id = ShapeID(*copy, Width, Height, HotspotX, HotspotY);
  if (id.empty()) return {"", nullptr};
  snapshotID_ = id;
  snapshotImage_ = copy;
  return {std::move(id), std::move(copy)};
}

Status Cursor::Composite(RGBA& dst, const Rectangle& screenBounds) const {
  if (!Visible || !Img) return Ok();
  const int x0 = X - screenBounds.Min.X - HotspotX;
  const int y0 = Y - screenBounds.Min.Y - HotspotY;
  const Rectangle& src_rect = Img->Rect;
  const int w = std::min(Width, src_rect.Dx());
  const int h = std::min(Height, src_rect.Dy());
  const int left = std::max(x0, dst.Rect.Min.X);
  const int top = std::max(y0, dst.Rect.Min.Y);
  const int right = std::min(x0 + w, dst.Rect.Max.X);
  const int bottom = std::min(y0 + h, dst.Rect.Max.Y);
  constexpr std::uint32_t kM = 0xffff;
  for (int y = top; y < bottom; ++y) {
    const std::uint8_t* s =
        Img->Pix.data() + Img->PixOffset(src_rect.Min.X + (left - x0), src_rect.Min.Y + (y - y0));
    std::uint8_t* d = dst.Pix.data() + dst.PixOffset(left, y);
    for (int x = left; x < right; ++x, s += 4, d += 4) {
      const std::uint32_t a = kM - s[3] * 0x101u;
      for (int k = 0; k < 4; ++k) {
        d[k] = static_cast<std::uint8_t>(((d[k] * 0x101u) * a / kM + s[k] * 0x101u) >> 8);
      }
    }
  }
  return Ok();
}

}  // namespace lumora::desktop::x11_pointer
