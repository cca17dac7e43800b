#include "filestream.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <ostrel/txpixelformat.h>
#include <ostrel/txvideoimagebuffer.h>

#include "framepool.h"

namespace {

QString avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return QString::fromUtf8(text);
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

bool engineTakes(int code) {
  return code == TX_PIX_FMT_YUV420P || code == TX_PIX_FMT_NV12 || code == TX_PIX_FMT_BGRA;
}

// The engine format a decoded frame is delivered in as it is: the engine's own formats, and the
// full-range planar 4:2:0 of MJPEG, which is yuv420p in memory (its range goes in the description).
int deliveredAsIs(int avFormat) {
  if (avFormat == AV_PIX_FMT_YUVJ420P) return TX_PIX_FMT_YUV420P;
  const int code = txFromAVPixelFormat(avFormat);
  return engineTakes(code) ? code : TX_PIX_FMT_NONE;
}

// RGB and grey pictures have no Y'CbCr matrix or range of their own: swscale turns them into
// yuv420p with its defaults, BT.601 at limited range.
bool isRgbOrGrey(int avFormat) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(avFormat));
  return desc && ((desc->flags & AV_PIX_FMT_FLAG_RGB) || desc->nb_components <= 2);
}

// How the delivered frame's samples read. As decoded: its colour tags; without a matrix tag BT.601
// for SD sizes and BT.709 for HD; without a range tag limited (full for yuvj420p). Converted from RGB
// or grey: what swscale made of it (see isRgbOrGrey), whatever the source's tags say.
TxColorDescription describe(const AVFrame* f, AVRational sar, bool converted) {
  TxColorDescription d;
  if (sar.num > 0 && sar.den > 0) {
    d.sampleAspectNum = sar.num;
    d.sampleAspectDen = sar.den;
  }
  if (converted && isRgbOrGrey(f->format)) {
    d.matrix = TxColorMatrix::BT601;
    d.range = TxColorRange::Limited;
    return d;
  }
  switch (f->colorspace) {
    case AVCOL_SPC_BT709: d.matrix = TxColorMatrix::BT709; break;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_FCC: d.matrix = TxColorMatrix::BT601; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: d.matrix = TxColorMatrix::BT2020; break;
    default:
      d.matrix = f->width >= 1280 || f->height > 576 ? TxColorMatrix::BT709 : TxColorMatrix::BT601;
      break;
  }
  // (yuvj formats other than 4:2:0 are converted, which brings them to limited range.)
  const bool full = f->format == AV_PIX_FMT_YUVJ420P ||
                    (f->color_range == AVCOL_RANGE_JPEG && f->format != AV_PIX_FMT_YUVJ422P &&
                     f->format != AV_PIX_FMT_YUVJ444P);
  d.range = full ? TxColorRange::Full : TxColorRange::Limited;
  return d;
}

// The display matrix's turn as the frame context's camera orientation: the picture is to be shown
// turned clockwise by -av_display_rotation_get() degrees, which the context's codes express as
// 64 (90), 32 (180) and 96 (270).
uint16_t cameraOrientationOf(const AVStream* st) {
  const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!matrix) return 0;
  const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(ccw)) return 0;
  const int clockwise = ((-static_cast<int>(std::lround(ccw / 90.0)) * 90) % 360 + 360) % 360;
  switch (clockwise) {
    case 90: return 64;
    case 180: return 32;
    case 270: return 96;
    default: return 0;
  }
}

class FileStream : public Stream {
 public:
  FileStream(StreamInfo info, std::unique_ptr<AVFormatContext, FormatCloser> fmt,
             std::unique_ptr<AVCodecContext, CodecCloser> codec, int streamIndex)
      : Stream(std::move(info)), fmt_(std::move(fmt)), codec_(std::move(codec)),
        streamIndex_(streamIndex), frame_(av_frame_alloc()), packet_(av_packet_alloc()) {
    const AVStream* st = fmt_->streams[streamIndex_];
    timeBase_ = av_q2d(st->time_base);
    const AVRational rate = av_guess_frame_rate(fmt_.get(), const_cast<AVStream*>(st), nullptr);
    defaultPeriodMs_ = rate.num > 0 && rate.den > 0 ? 1000.0 * rate.den / rate.num : 40.0;
  }

  // Decodes the first frame and learns the stream's size and delivered format.
  bool prime(QString* error) {
    if (!frame_ || !packet_) {
      *error = "out of memory";
      return false;
    }
    const int rc = decode();
    if (rc < 0) {
      *error = rc == AVERROR_EOF ? QString("no video frame could be decoded") : avError(rc);
      return false;
    }
    const int code = deliveredAsIs(frame_->format);
    info_.format = code != TX_PIX_FMT_NONE ? code : TX_PIX_FMT_YUV420P;
    info_.width = frame_->width;
    info_.height = frame_->height;
    info_.fps = 1000.0 / defaultPeriodMs_;
    pool_ = FramePool::create(info_.format, info_.width, info_.height);
    havePending_ = true;
    return true;
  }

  std::shared_ptr<TxVideoImageBuffer> next(double* periodMs) override {
    *periodMs = defaultPeriodMs_;
    if (!havePending_) {
      const int rc = decode();
      if (rc < 0) return nullptr;  // a broken packet late in the file: try again next period
    }
    havePending_ = false;
    std::shared_ptr<TxVideoImageBuffer> out = convert();
    if (out) {
      const AVRational sar =
          av_guess_sample_aspect_ratio(fmt_.get(), fmt_->streams[streamIndex_], frame_.get());
      const bool converted = deliveredAsIs(frame_->format) != info_.format;
      out->setColorDescription(describe(frame_.get(), sar, converted));
    }
    const int64_t ts = frame_->best_effort_timestamp;
    if (ts != AV_NOPTS_VALUE && lastTs_ != AV_NOPTS_VALUE && ts > lastTs_) {
      const double ms = (ts - lastTs_) * timeBase_ * 1000.0;
      if (ms >= 1 && ms <= 1000) *periodMs = ms;
    }
    lastTs_ = ts;
    if (out) out->setTimestamp(ts == AV_NOPTS_VALUE ? 0 : static_cast<int64_t>(ts * timeBase_ * 1000));
    return out;
  }

 private:
  // Next decoded frame into frame_, looping at the end of the file. 0 or an AVERROR.
  int decode() {
    bool rewound = false;
    for (;;) {
      int rc = avcodec_receive_frame(codec_.get(), frame_.get());
      if (rc == 0) {
        if (frame_->width <= 0 || frame_->height <= 0) continue;
        return 0;
      }
      if (rc == AVERROR_EOF) {
        // End of the file: start over, once per call so a file without frames cannot spin.
        if (rewound) return AVERROR_EOF;
        rewound = true;
        av_seek_frame(fmt_.get(), streamIndex_, 0, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(codec_.get());
        lastTs_ = AV_NOPTS_VALUE;
        eof_ = false;
        continue;
      }
      if (rc != AVERROR(EAGAIN)) return rc;
      if (eof_) {
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      rc = av_read_frame(fmt_.get(), packet_.get());
      if (rc < 0) {
        // The end, or a file cut short or damaged further on: drain what was decoded, then loop.
        eof_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      if (packet_->stream_index == streamIndex_) {
        rc = avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (rc < 0 && rc != AVERROR(EAGAIN)) return rc;
      } else {
        av_packet_unref(packet_.get());
      }
    }
  }

  // The decoded frame as an engine frame at its own size (a stream may change size mid-way; the
  // new size is shown from its first frame).
  std::shared_ptr<TxVideoImageBuffer> convert() {
    const int width = frame_->width, height = frame_->height;
    if (deliveredAsIs(frame_->format) == info_.format) {
      // The decoder's memory is handed over as it is, padded rows and all: the frame holds a
      // reference to the decoded picture until its last holder lets go.
      AVFrame* held = av_frame_clone(frame_.get());
      if (!held) return nullptr;
      uint8_t* planes[4] = {held->data[0], held->data[1], held->data[2], held->data[3]};
      const int strides[4] = {held->linesize[0], held->linesize[1], held->linesize[2], held->linesize[3]};
      auto out = TxWrappedVideoBuffer::wrapPlanes(info_.format, width, height, planes, strides,
                                                  [held](uint8_t*) mutable { av_frame_free(&held); });
      if (!out) av_frame_free(&held);
      return out;
    }
    if (!pool_ || pool_->width() != width || pool_->height() != height)
      pool_ = FramePool::create(info_.format, width, height);
    auto out = pool_->acquire();
    if (!out) return nullptr;
    const TxPixelFormatEx fmt(info_.format);
    uint8_t* dst[4] = {};
    int dstStride[4] = {};
    uint8_t* p = out->data();
    for (int i = 0; i < fmt.planeCount() && i < 4; ++i) {
      dst[i] = p;
      dstStride[i] = fmt.bytesPerLine(width, i);
      p += static_cast<ptrdiff_t>(dstStride[i]) * fmt.planeHeight(height, i);
    }
    sws_.reset(sws_getCachedContext(sws_.release(), width, height, static_cast<AVPixelFormat>(frame_->format),
                                    width, height, static_cast<AVPixelFormat>(txToAVPixelFormat(info_.format)),
                                    SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws_) return nullptr;
    sws_scale(sws_.get(), frame_->data, frame_->linesize, 0, height, dst, dstStride);
    return out;
  }

  std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
  std::unique_ptr<AVCodecContext, CodecCloser> codec_;
  int streamIndex_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<SwsContext, SwsFree> sws_;
  std::shared_ptr<FramePool> pool_;
  double timeBase_ = 0;
  double defaultPeriodMs_ = 40;
  int64_t lastTs_ = AV_NOPTS_VALUE;
  bool havePending_ = false;
  bool eof_ = false;
};

}  // namespace

std::unique_ptr<Stream> openFileStream(const QString& path, long long uid, QString* error) {
  const QByteArray local = QFile::encodeName(path);
  auto fail = [&](const QString& why) {
    *error = QString("--input '%1': %2").arg(path, why);
    return nullptr;
  };
  AVFormatContext* rawFmt = nullptr;
  // Only plain files: no protocol or device names reach FFmpeg from the command line.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  int rc = avformat_open_input(&rawFmt, ("file:" + local).constData(), nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) return fail("cannot open: " + avError(rc));
  std::unique_ptr<AVFormatContext, FormatCloser> fmt(rawFmt);
  rc = avformat_find_stream_info(fmt.get(), nullptr);
  if (rc < 0) return fail("cannot read stream information: " + avError(rc));
  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (index < 0 || !decoder) return fail("no decodable video stream");
  std::unique_ptr<AVCodecContext, CodecCloser> codec(avcodec_alloc_context3(decoder));
  if (!codec) return fail("out of memory");
  rc = avcodec_parameters_to_context(codec.get(), fmt->streams[index]->codecpar);
  if (rc < 0) return fail("bad codec parameters: " + avError(rc));
  codec->thread_count = 2;
  rc = avcodec_open2(codec.get(), decoder, nullptr);
  if (rc < 0) return fail("cannot open the decoder: " + avError(rc));

  StreamInfo info;
  info.uid = uid;
  info.cameraOrientation = cameraOrientationOf(fmt->streams[index]);
  info.name = QFileInfo(path).fileName();
  info.file = path;
  auto stream = std::make_unique<FileStream>(std::move(info), std::move(fmt), std::move(codec), index);
  QString why;
  if (!stream->prime(&why)) return fail(why);
  return stream;
}
