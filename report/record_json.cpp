#include "report/record_json.hpp"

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

void put_record_json(report_buffer &out, const record &r) {
  if (r.op == VESKORIN_OP_ADD) {
    out.put(R"({"op":"add")");
  } else if (r.op == VESKORIN_OP_DEL) {
    out.put(R"({"op":"del")");
  } else {
    out.put(R"({"op":)");
    out.put_unsigned(r.op);
  }
  out.put(R"(,"list":)");
  out.put_unsigned(r.id);
  out.put(R"(,"low":")");
  out.put_address(r.low);
  out.put(R"(","high":")");
  out.put_address(r.high);
  out.put(R"(","expiry":)");
  out.put_unsigned(r.expiry);
  out.put('}');
}
