# unref_release_time(CHANGELOG VAR): the time of the newest entry of a
# Debian changelog, in seconds since 1970, as dpkg takes SOURCE_DATE_EPOCH
# from it: the date of its trailer line,
#   " -- Name <mail>  Sun, 20 Dec 2026 12:00:00 +0000".
# The release's files then carry the release's own time, with or without
# git, from a clone or from a copy of the tree.
function(unref_release_time changelog var)
  file(STRINGS "${changelog}" trailer REGEX "^ -- " LIMIT_COUNT 1)
  set(date_form "[A-Z][a-z][a-z], +([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  string(APPEND date_form "([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
  if(NOT trailer MATCHES ">  ${date_form}")
    message(FATAL_ERROR "${changelog}: no date in its first trailer line: '${trailer}'")
  endif()
  set(day ${CMAKE_MATCH_1})
  set(month_name ${CMAKE_MATCH_2})
  set(year ${CMAKE_MATCH_3})
  set(hour ${CMAKE_MATCH_4})
  set(minute ${CMAKE_MATCH_5})
  set(second ${CMAKE_MATCH_6})
  set(sign ${CMAKE_MATCH_7})
  set(offset_hours ${CMAKE_MATCH_8})
  set(offset_minutes ${CMAKE_MATCH_9})
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months "${month_name}" month)
  if(month LESS 0)
    message(FATAL_ERROR "${changelog}: no such month: ${month_name}")
  endif()
  # Days since 1970-01-01 of a date of the proleptic Gregorian calendar,
  # counted from March, so that a leap day ends its year.
  if(month LESS 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 10")
  else()
    math(EXPR month "${month} - 2")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR time "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second}
                  ${sign} -1 * (${offset_hours} * 3600 + ${offset_minutes} * 60)")
  set(${var} ${time} PARENT_SCOPE)
endfunction()
