#pragma once
// A frame that reports whatever size and formats a case needs, and has no pixels.

#include <ostrel/txvideoimagebuffer.h>

namespace ovktest {

class FormatOnlyFrame : public TxVideoImageBuffer {
 public:
  FormatOnlyFrame(int w, int h, int sw, int hw) : w_(w), h_(h), sw_(sw), hw_(hw) {}
  TxVideoSize size() const override { return {w_, h_}; }
  uint8_t* data() const override { return nullptr; }
  int dataSize() const override { return 0; }
  int format() const override { return sw_; }
  int hwFormat() const override { return hw_; }

 private:
  int w_, h_, sw_, hw_;
};

}  // namespace ovktest
