#pragma once
// The engine's Direct3D 11 video processor: converts a slice of an NV12 decoder texture (array)
// into a BGRA texture on the GPU, on the device it was made with, reading the source's colour as its
// description says (without one, the native renderers' fixed BT.601-style conversion).

#include <d3d11.h>
#include <wrl/client.h>

#include <memory>

#include "ostrel/txcolordescription.h"

namespace dx {

class D3D11VP {
 public:
  // Creates the processor on `dev`; creationFailed tells when that did not work (process() then
  // always fails).
  explicit D3D11VP(Microsoft::WRL::ComPtr<ID3D11Device> dev);
  ~D3D11VP();
  D3D11VP(const D3D11VP&) = delete;
  D3D11VP& operator=(const D3D11VP&) = delete;

  // The BGRA texture process() writes (a reference is held).
  void setOutput(ID3D11Texture2D* output);
  // The part of the source that process() converts; it lands at the output's origin.
  void setSourceRect(const RECT& rect);
  // How process() reads the source's samples (matrix and range; our own addition).
  void setSourceColor(const TxColorDescription& color);
  // Converts slice `subresource` of `texture`. False without an output, for a source that is not
  // NV12, or when the device refuses the work.
  bool process(ID3D11Texture2D* texture, int subresource);

  bool creationFailed = false;

 private:
  struct Private;
  std::unique_ptr<Private> d;
};

}  // namespace dx
