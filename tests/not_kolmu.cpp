// A library without the kolmu function, for the host to refuse.
extern "C" int not_kolmu() { return 0; }
