/*
 * Supplies neutral defaults for the user hooks of VideoShader: string hooks return null,
 * setUserUniformValues() returns false, and setUserUniformValue() leaves its uniform alone.
 */
#include "QtAV/VideoShader.h"

namespace QtAV {

VideoShader::VideoShader() = default;
VideoShader::~VideoShader() = default;
const char* VideoShader::userShaderHeader(QOpenGLShader::ShaderType) const { return nullptr; }
bool VideoShader::setUserUniformValues() { return false; }
void VideoShader::setUserUniformValue(Uniform&) {}
const char* VideoShader::userSample() const { return nullptr; }
const char* VideoShader::userPreSample() const { return nullptr; }
const char* VideoShader::userPostProcess() const { return nullptr; }

}  // namespace QtAV
