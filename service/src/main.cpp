// velka-vpn-service: the root service that runs the tunnel for the desktop client. Its settings
// are fixed: nothing in its environment shortens a delay or turns the kill switch into a log line.
#include "velka/service/run_service.hpp"

int main() {
    velka::service::run_service({});
}
