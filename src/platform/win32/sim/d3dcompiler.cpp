// D3DCompile on a real HLSL front-end: the source is parsed, checked and compiled to SPIR-V by
// glslang, whose messages come back as the error blob. The SPIR-V is the "bytecode" the simulated
// device takes. A build without the front-end (OVK_SIM_HLSL 0) fails every compilation, as a system
// without the compiler's library would.
#include <d3dcompiler.h>

#if OVK_SIM_HLSL
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/MachineIndependent/localintermediate.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#endif

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "simcore.h"

namespace winsim_impl {
namespace {

class Blob final : public ID3DBlob, public RefCounted {
 public:
  explicit Blob(size_t size) : bytes_(size) {}
  WINSIM_REFCOUNT
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D10Blob)) {
      addRef();
      *object = static_cast<ID3DBlob*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

ID3DBlob* textBlob(const std::string& text) {
  auto* b = new Blob(text.size() + 1);  // the compiler's text is NUL-terminated, and counted with it
  std::memcpy(b->GetBufferPointer(), text.c_str(), text.size() + 1);
  return b;
}

#if OVK_SIM_HLSL
bool stageOf(const char* target, EShLanguage* stage) {
  if (!target) return false;
  const std::string t(target);
  // Shader model 4 and 5 profiles of the two stages the simulated device runs.
  static const char* const vs[] = {"vs_4_0", "vs_4_1", "vs_5_0"};
  static const char* const ps[] = {"ps_4_0", "ps_4_1", "ps_5_0"};
  for (const char* p : vs)
    if (t == p) return *stage = EShLangVertex, true;
  for (const char* p : ps)
    if (t == p) return *stage = EShLangFragment, true;
  return false;
}

std::once_flag g_glslangInit;
std::mutex g_compileMutex;  // guards: glslang's process-wide tables while one source compiles
#endif

}  // namespace
}  // namespace winsim_impl

using namespace winsim_impl;

HRESULT WINAPI D3DCreateBlob(SIZE_T size, ID3DBlob** blob) {
  if (!blob) return E_INVALIDARG;
  *blob = new Blob(size);
  return S_OK;
}

HRESULT WINAPI D3DCompile(LPCVOID srcData, SIZE_T srcDataSize, LPCSTR sourceName, const D3D_SHADER_MACRO* defines,
                          ID3DInclude* include, LPCSTR entrypoint, LPCSTR target, UINT flags1, UINT flags2,
                          ID3DBlob** code, ID3DBlob** errorMsgs) {
  if (code) *code = nullptr;
  if (errorMsgs) *errorMsgs = nullptr;
  if (HRESULT hr = injected("D3DCompile"); FAILED(hr)) {
    if (errorMsgs) *errorMsgs = textBlob("error X0000: injected failure");
    return hr;
  }
  if (!srcData || !code || !entrypoint) return E_INVALIDARG;
#if !OVK_SIM_HLSL
  if (errorMsgs) *errorMsgs = textBlob("error X0000: no HLSL compiler in this build");
  return E_FAIL;
#else
  EShLanguage stage;
  if (!stageOf(target, &stage)) {
    if (errorMsgs) *errorMsgs = textBlob(std::string("error X3501: invalid target '") + (target ? target : "") + "'");
    return E_FAIL;
  }
  std::string source;
  for (const D3D_SHADER_MACRO* m = defines; m && m->Name; ++m)
    source += std::string("#define ") + m->Name + " " + (m->Definition ? m->Definition : "1") + "\n";
  source.append(static_cast<const char*>(srcData), srcDataSize);

  std::call_once(g_glslangInit, [] { glslang::InitializeProcess(); });
  std::lock_guard<std::mutex> lock(g_compileMutex);
  glslang::TShader shader(stage);
  const char* text = source.c_str();
  const int length = int(source.size());
  const char* name = sourceName ? sourceName : "";
  shader.setStringsWithLengthsAndNames(&text, &length, &name, 1);
  shader.setEntryPoint(entrypoint);
  shader.setSourceEntryPoint(entrypoint);
  shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  (void)include;  // #include is not simulated; sources here are self-contained
  const EShMessages messages = EShMessages(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl);
  if (!shader.parse(GetDefaultResources(), 100, false, messages)) {
    if (errorMsgs) *errorMsgs = textBlob(shader.getInfoLog());
    return E_FAIL;
  }
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) {
    if (errorMsgs) *errorMsgs = textBlob(program.getInfoLog());
    return E_FAIL;
  }
  const glslang::TIntermediate* intermediate = program.getIntermediate(stage);
  // The front-end only warns about a missing entry point; the platform's compiler refuses the source.
  if (!intermediate || intermediate->getNumEntryPoints() == 0) {
    if (errorMsgs)
      *errorMsgs = textBlob(std::string(shader.getInfoLog()) + program.getInfoLog() + "error X3501: '" + entrypoint +
                            "': entrypoint not found\n");
    return E_FAIL;
  }
  std::vector<unsigned int> spirv;
  glslang::SpvOptions options;
  options.disableOptimizer = true;  // the optimiser is not linked; flags only choose the level
  (void)flags1;
  (void)flags2;
  glslang::GlslangToSpv(*intermediate, spirv, &options);
  if (spirv.empty()) {
    if (errorMsgs) *errorMsgs = textBlob("error X0000: no code generated");
    return E_FAIL;
  }
  auto* blob = new Blob(spirv.size() * sizeof(unsigned int));
  std::memcpy(blob->GetBufferPointer(), spirv.data(), spirv.size() * sizeof(unsigned int));
  *code = blob;
  // Warnings, as the compiler gives them, even on success.
  const std::string warnings = shader.getInfoLog();
  if (errorMsgs && !warnings.empty()) *errorMsgs = textBlob(warnings);
  return S_OK;
#endif
}
