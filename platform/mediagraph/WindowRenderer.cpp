// The window renderer: type checks, window controls and painting.
#include "platform/mediagraph/WindowRenderer.h"

#include <algorithm>

#include "platform/log/PlatformLog.h"
#include "platform/preview/PreviewWindow.h"

namespace mediagraph {

WindowRenderer::WindowRenderer() : BaseRenderer(CLSID_VideoMixingRenderer9, L"VideoRenderer") {}

WindowRenderer::~WindowRenderer() { Stop(); }

HRESULT WindowRenderer::CheckMediaType(const MediaType& mt) {
  const BITMAPINFOHEADER* h = mt.VideoHeader();
  if (mt.majortype != MajorType::Video || mt.subtype != SubType::RGB24 ||
      mt.formattype != FormatType::VideoInfo || !h) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Only a positive height is accepted, so top-down pictures (negative height) are refused:
  // 640x480 passes, 640x-480 does not.
  return h->biWidth > 0 && h->biHeight > 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT WindowRenderer::SetMediaType(const MediaType& mt) {
  const BITMAPINFOHEADER* h = mt.VideoHeader();
  if (!h) return E_FAIL;
  std::lock_guard lock(mu_);
  // The header is copied, so painting reads the size from this copy under the lock.
  header_ = *h;
  return S_OK;
}

HRESULT WindowRenderer::DoRenderSample(MediaSample* sample) {
  std::lock_guard lock(mu_);
  // With no owner or while hidden, the sample is dropped but S_OK keeps the stream running.
  if (!painter_ || !visible_) return S_OK;
  const platform::PictureView picture{
      sample->GetPointer(), static_cast<size_t>(std::max(0L, sample->GetActualDataLength())),
      header_.biWidth, header_.biHeight, true};
  // A failed paint (the owner is gone) is not the graph's failure: the stream goes on.
  painter_->Paint(picture, area_);
  return S_OK;
}

HRESULT WindowRenderer::SetOwner(WindowHandle owner) {
  std::string error;
  // Owner 0 yields no painter, which detaches the renderer; the painter is opened before locking
  // so pictures are not held up meanwhile.
  std::unique_ptr<platform::WindowPainter> painter =
      owner != 0 ? platform::OpenX11WindowPainter(nullptr, owner, &error) : nullptr;
  // On failure the old painter stays in place.
  if (owner != 0 && !painter) {
    PLATFORM_LOG_INFO("WindowRenderer::SetOwner", "%s", error.c_str());
    return E_FAIL;
  }
  std::lock_guard lock(mu_);
  painter_ = std::move(painter);
  return S_OK;
}

HRESULT WindowRenderer::SetWindowStyle(long) { return S_OK; }

HRESULT WindowRenderer::SetMessageDrain(WindowHandle) { return S_OK; }

HRESULT WindowRenderer::SetVisible(bool visible) {
  std::lock_guard lock(mu_);
  visible_ = visible;
  return S_OK;
}

HRESULT WindowRenderer::SetWindowPosition(long left, long top, long width, long height) {
  // A zero size is allowed.
  if (width < 0 || height < 0) return E_INVALIDARG;
  std::lock_guard lock(mu_);
  if (!painter_) return E_UNEXPECTED;
  // Width and height become the right and bottom edges: left 10, width 320 gives right 330.
  area_ = RECT{static_cast<LONG>(left), static_cast<LONG>(top), static_cast<LONG>(left + width),
               static_cast<LONG>(top + height)};
  return S_OK;
}

}  // namespace mediagraph
