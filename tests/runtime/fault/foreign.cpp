// A separate module whose faults belong to nobody in the host.
extern "C" int fault_foreign_read(const volatile int* p) {
    return *p;
}
