// A DLL that the image below imports and that is never shipped with it.
extern "C" __declspec(dllexport) int OrvakRuntimeStart() { return 0; }
