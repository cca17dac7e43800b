/*
 * Holds a shader uniform's value as 32-bit words on the CPU until setGL() uploads it. setType()
 * sizes and zeroes the storage, so it has to precede set(), whose overloads end in store().
 * store() raises the dirty flag when the bits change, and a successful upload lowers it.
 */
#include "QtAV/OpenGLTypes.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

namespace QtAV {

Uniform::Uniform(Type tp, int count) { setType(tp, count); }

Uniform& Uniform::setType(Type tp, int count) {
  t = tp;
  array_size = count > 0 ? count : 1;
  if (tp & Vec) {
    // The three bits from position V + 1 of the type value hold the component count.
    tuple_size = (tp >> (V + 1)) & 7;
  } else if (tp & Mat) {
    // Here the bits give the side of a square matrix: side 4 makes 16 words, and an array of 2
    // makes 32.
    const int n = (tp >> (M + 1)) & 7;
    tuple_size = n * n;
  } else {
    tuple_size = 1;
  }
  data = QVector<int>(tuple_size * array_size, 0);
  // Zeros need uploading too: a later set() to 0 changes no bits and would not raise the flag.
  dirty = true;
  return *this;
}

namespace {
template <typename T>
void store(QVector<int>& data, bool& dirty, const T* v, int count) {
  static_assert(sizeof(T) == sizeof(int), "one 32-bit word per element");
  // A count of zero or less means the whole storage, so v must then hold that many elements. With
  // 6 words stored, count 8 copies 6, and count 4 leaves the last 2 unchanged.
  const int n = count > 0 ? qMin(count, data.size()) : data.size();
  if (std::memcmp(data.constData(), v, size_t(n) * sizeof(int)) == 0) return;
  std::memcpy(data.data(), v, size_t(n) * sizeof(int));
  dirty = true;
}
}  // namespace

// The count is pinned to 1 because v is a single value; passing 0 on would make store() read the
// full storage size from it.
void Uniform::set(const float& v, int count) { set(&v, count > 0 ? qMin(count, 1) : 1); }
void Uniform::set(const unsigned& v, int count) { set(&v, count > 0 ? qMin(count, 1) : 1); }
void Uniform::set(const int& v, int count) { set(&v, count > 0 ? qMin(count, 1) : 1); }
void Uniform::set(const float* v, int count) { store(data, dirty, v, count); }
void Uniform::set(const unsigned* v, int count) { store(data, dirty, v, count); }
void Uniform::set(const int* v, int count) { store(data, dirty, v, count); }

void Uniform::set(const QVariant& v) {
  if (v.userType() == qMetaTypeId<QVector<float>>()) {
    const QVector<float> f = v.value<QVector<float>>();
    set(f.constData(), f.size());
  } else if (v.userType() == qMetaTypeId<QVector<int>>()) {
    const QVector<int> i = v.value<QVector<int>>();
    set(i.constData(), i.size());
  } else if (v.userType() == qMetaTypeId<QVector<unsigned>>()) {
    const QVector<unsigned> u = v.value<QVector<unsigned>>();
    set(u.constData(), u.size());
  } else if (isFloat()) {
    set(v.toFloat());
  } else if (isUInt()) {
    set(v.toUInt());
  } else {
    set(v.toInt());
  }
}

bool Uniform::setGL() {
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  // GL gives location -1 to a name that is not an active uniform; the value then stays dirty.
  if (location < 0 || !ctx) return false;
  QOpenGLFunctions* f = ctx->functions();
  const GLfloat* fv = address<GLfloat>();
  const GLint* iv = address<GLint>();
  // GL counts array elements here, not words: two vec3 values pass 2, not 6.
  const int n = arraySize();
  bool ok = true;
  if (isMat() && isFloat()) {
    switch (tupleSize()) {
      case 4: f->glUniformMatrix2fv(location, n, GL_FALSE, fv); break;
      case 9: f->glUniformMatrix3fv(location, n, GL_FALSE, fv); break;
      case 16: f->glUniformMatrix4fv(location, n, GL_FALSE, fv); break;
      default: ok = false;
    }
  } else if (isFloat()) {
    switch (tupleSize()) {
      case 1: f->glUniform1fv(location, n, fv); break;
      case 2: f->glUniform2fv(location, n, fv); break;
      case 3: f->glUniform3fv(location, n, fv); break;
      case 4: f->glUniform4fv(location, n, fv); break;
      default: ok = false;
    }
  } else if (isInt() || isBool()) {
    switch (tupleSize()) {
      case 1: f->glUniform1iv(location, n, iv); break;
      case 2: f->glUniform2iv(location, n, iv); break;
      case 3: f->glUniform3iv(location, n, iv); break;
      case 4: f->glUniform4iv(location, n, iv); break;
      default: ok = false;
    }
  } else {
    ok = false;
  }
  if (ok) dirty = false;
  return ok;
}

}  // namespace QtAV
