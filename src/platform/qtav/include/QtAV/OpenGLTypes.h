#pragma once
// A GLSL uniform a user shader declares, as VideoShader hands it to setUserUniformValue(): its
// name, type and array size come from the declaration in the user header; the shader sets a value
// with set(), which marks it dirty, and the renderer uploads dirty values (setGL()) with the
// program bound.

#include <cstring>

#include <QByteArray>
#include <QVariant>
#include <QVector>

#include "QtAV/QtAV_Global.h"

namespace QtAV {

class Q_AV_EXPORT Uniform {
 public:
  enum { V = 16, Vec = 1 << V, M = 20, Mat = 1 << M };
  enum Type {
    Unknown = 0,
    Bool = 1 << 0,
    Int = 1 << 1,
    UInt = 1 << 2,
    Float = 1 << 3,
    Double = 1 << 4,
    Sampler = 1 << 5,
    BVec2 = Bool | Vec | (2 << (V + 1)),
    BVec3 = Bool | Vec | (3 << (V + 1)),
    BVec4 = Bool | Vec | (4 << (V + 1)),
    IVec2 = Int | Vec | (2 << (V + 1)),
    IVec3 = Int | Vec | (3 << (V + 1)),
    IVec4 = Int | Vec | (4 << (V + 1)),
    UVec2 = UInt | Vec | (2 << (V + 1)),
    UVec3 = UInt | Vec | (3 << (V + 1)),
    UVec4 = UInt | Vec | (4 << (V + 1)),
    Vec2 = Float | Vec | (2 << (V + 1)),
    Vec3 = Float | Vec | (3 << (V + 1)),
    Vec4 = Float | Vec | (4 << (V + 1)),
    Mat2 = Float | Mat | (2 << (M + 1)),
    Mat3 = Float | Mat | (3 << (M + 1)),
    Mat4 = Float | Mat | (4 << (M + 1)),
    DMat2 = Double | Mat | (2 << (M + 1)),
    DMat3 = Double | Mat | (3 << (M + 1)),
    DMat4 = Double | Mat | (4 << (M + 1)),
  };
  bool isBool() const { return type() & Bool; }
  bool isInt() const { return type() & Int; }
  bool isUInt() const { return type() & UInt; }
  bool isFloat() const { return type() & Float; }
  bool isDouble() const { return type() & Double; }
  bool isVec() const { return type() & Vec; }
  bool isMat() const { return type() & Mat; }

  bool dirty = true;
  int location = -1;
  QByteArray name;

  // count: the array size (1 when not an array).
  Uniform& setType(Type tp, int count = 1);
  Uniform(Type tp = Float, int count = 1);
  // Sets `count` elements of the value in host memory (0: all of them, arraySize() * tupleSize())
  // and marks the uniform dirty when that changes it.
  void set(const float& v, int count = 0);
  void set(const unsigned& v, int count = 0);
  void set(const int& v, int count = 0);
  void set(const float* v, int count = 0);
  void set(const unsigned* v, int count = 0);
  void set(const int* v, int count = 0);
  // A number, or a QVector<float> / QVector<int> / QVector<unsigned> of them.
  void set(const QVariant& v);
  // Uploads the value to `location` of the bound program and clears dirty; false for no location
  // or a type the GL functions here cannot set (unsigned, double, samplers).
  bool setGL();
  bool operator==(const Uniform& other) const {
    return type() == other.type() && name == other.name && data == other.data;
  }
  Type type() const { return t; }
  // 2, 3, 4 for vectors; 4, 9, 16 for matrices; 1 otherwise.
  int tupleSize() const { return tuple_size; }
  int arraySize() const { return array_size; }
  template <typename T>
  QVector<T> value() const {
    QVector<T> v(tupleSize() * arraySize());
    std::memcpy(v.data(), data.constData(), size_t(v.size()) * sizeof(T));
    return v;
  }
  template <typename T>
  const T* address() const {
    return reinterpret_cast<const T*>(data.constData());
  }

 private:
  int tuple_size = 1;
  int array_size = 1;
  Type t = Float;
  QVector<int> data;  // one 32-bit word per element
};

}  // namespace QtAV
