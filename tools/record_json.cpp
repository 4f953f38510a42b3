#include "tools/record_json.hpp"

#include "frontend/address.hpp"

nlohmann::ordered_json record_json(const record &r) {
  nlohmann::ordered_json json;
  if (r.op == VESKORIN_OP_ADD || r.op == VESKORIN_OP_DEL)
    json["op"] = op_name(r.op);
  else
    json["op"] = r.op;
  json["list"] = r.id;
  json["low"] = format_address(r.low);
  json["high"] = format_address(r.high);
  json["expiry"] = r.expiry;
  return json;
}
