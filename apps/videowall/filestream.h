#pragma once
// A participant played from a video file: decoded with FFmpeg, looped, paced by the file's own
// timestamps, delivered in its decoded format when the engine has that format (0, 23, 28) and
// converted to YUV420P otherwise.

#include <QString>

#include <memory>

#include "mediaengine.h"

// Opens the file and decodes its first frame, so a broken file is refused before the wall starts.
// On failure returns null and sets *error to one line that names the file and the cause.
std::unique_ptr<Stream> openFileStream(const QString& path, long long uid, QString* error);
