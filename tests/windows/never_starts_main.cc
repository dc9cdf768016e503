// An image that cannot start on a machine: the loader refuses it for want of its DLL.
extern "C" __declspec(dllimport) int OrvakRuntimeStart();

int main() { return OrvakRuntimeStart(); }
