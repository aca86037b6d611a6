// corvane: keeps the TLS certificate and key files of a host in step with a
// central certificate service.
int main() { return 0; }
