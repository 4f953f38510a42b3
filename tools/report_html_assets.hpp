// The report page's scripts and styles, inlined at build time from
// tools/report/ and third_party/uplot/.
#pragma once

#include <string_view>

extern const std::string_view report_uplot_js;
extern const std::string_view report_uplot_css;
extern const std::string_view report_page_js;
extern const std::string_view report_page_css;
