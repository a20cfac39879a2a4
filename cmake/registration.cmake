# A resource type's registration file, read once into variables for
# whatever the build generates from it (the types' manual pages, the OCF
# agent's meta-data), so that they all take the same facts from it: a
# property's kind, default, bounds and tunability are what librmx makes of
# the registration, wherever they are shown.
#
#   include(registration.cmake)
#   orch_registration_read(ZELT.x.json reg)
#
# sets, in the caller's scope:
#   reg.resource_type, reg.RT_basedir, reg.RT_version
#   reg.methods               the methods' names; reg.method.NAME its program
#   reg.system_properties     the properties' names, in the order of string(JSON MEMBER)
#   reg.extension_properties
# and for each property NAME of a SECTION (either of the two above), with
# P = reg.SECTION.NAME:
#   P.kind         int, boolean, enum, string or stringarray
#   P.values       an enum's words
#   P.default_type NUMBER, BOOLEAN, STRING or ARRAY; empty when it has no
#                  default and must be given at creation
#   P.default      the default: a list's items joined with ",", a boolean
#                  TRUE or FALSE
#   P.min, P.max, P.minlength, P.maxlength, P.array_minsize, P.array_maxsize
#                  its bounds, each empty when not set
#   P.tunable      anytime, when_disabled, at_creation or none
#   P.description
# A property without a description stops the build: nothing generated from
# the registration may leave one out.

include_guard(GLOBAL)

# The kinds of the system-defined properties are fixed (librmx's model);
# the registration names them only for extension properties.
set(orch_registration_list_props
  Port_list Network_resources_used Resource_dependencies Resource_dependencies_weak)
set(orch_registration_bool_props Scalable On_off_switch Monitored_switch)
set(orch_registration_enum_Failover_mode NONE HARD SOFT RESTART_ONLY LOG_ONLY)

function(orch_registration_read file prefix)
  file(READ ${file} reg)
  set(out "")

  string(JSON v GET "${reg}" resource_type)
  list(APPEND out resource_type)
  set(resource_type "${v}")
  string(JSON v GET "${reg}" RT_basedir)
  list(APPEND out RT_basedir)
  set(RT_basedir "${v}")
  string(JSON v ERROR_VARIABLE err GET "${reg}" RT_version)
  if(err)
    set(v "")
  endif()
  list(APPEND out RT_version)
  set(RT_version "${v}")

  string(JSON n LENGTH "${reg}" methods)
  set(methods "")
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON m MEMBER "${reg}" methods ${i})
      string(JSON method.${m} GET "${reg}" methods ${m})
      list(APPEND methods ${m})
      list(APPEND out method.${m})
    endforeach()
  endif()
  list(APPEND out methods)

  foreach(section system_properties extension_properties)
    set(names "")
    string(JSON n ERROR_VARIABLE err LENGTH "${reg}" ${section})
    if(err)
      set(n 0)
    endif()
    if(n GREATER 0)
      math(EXPR last "${n} - 1")
      foreach(i RANGE ${last})
        string(JSON name MEMBER "${reg}" ${section} ${i})
        list(APPEND names ${name})
      endforeach()
    endif()
    set(${section} ${names})
    list(APPEND out ${section})

    foreach(name ${names})
      set(p ${section}.${name})
      string(JSON ${p}.description ERROR_VARIABLE err GET "${reg}" ${section} ${name} description)
      if(err)
        message(FATAL_ERROR "${file}: ${section} ${name} has no description")
      endif()

      set(${p}.values "")
      if(section STREQUAL "extension_properties")
        string(JSON ${p}.kind GET "${reg}" ${section} ${name} type)
        if("${${p}.kind}" STREQUAL "enum")
          string(JSON m LENGTH "${reg}" ${section} ${name} values)
          if(m GREATER 0)
            math(EXPR mlast "${m} - 1")
            foreach(j RANGE ${mlast})
              string(JSON v GET "${reg}" ${section} ${name} values ${j})
              list(APPEND ${p}.values ${v})
            endforeach()
          endif()
        endif()
      elseif(name IN_LIST orch_registration_list_props)
        set(${p}.kind stringarray)
      elseif(name IN_LIST orch_registration_bool_props)
        set(${p}.kind boolean)
      elseif(DEFINED orch_registration_enum_${name})
        set(${p}.kind enum)
        set(${p}.values ${orch_registration_enum_${name}})
      elseif(name STREQUAL "R_description")
        set(${p}.kind string)
      else()
        set(${p}.kind int)
      endif()

      foreach(b min max minlength maxlength array_minsize array_maxsize)
        string(JSON ${p}.${b} ERROR_VARIABLE err GET "${reg}" ${section} ${name} ${b})
        if(err)
          set(${p}.${b} "")
        endif()
      endforeach()

      string(JSON dtype ERROR_VARIABLE err TYPE "${reg}" ${section} ${name} default)
      set(default "")
      if(err)
        set(dtype "")
      elseif(dtype STREQUAL "ARRAY")
        string(JSON m LENGTH "${reg}" ${section} ${name} default)
        set(items "")
        if(m GREATER 0)
          math(EXPR mlast "${m} - 1")
          foreach(j RANGE ${mlast})
            string(JSON it GET "${reg}" ${section} ${name} default ${j})
            list(APPEND items ${it})
          endforeach()
        endif()
        list(JOIN items "," default)
      else()
        string(JSON default GET "${reg}" ${section} ${name} default)
        if(dtype STREQUAL "BOOLEAN")
          # string(JSON) gives a boolean as ON or OFF; orchadm shows it as
          # TRUE or FALSE.
          string(TOUPPER ${default} default)
          if(default STREQUAL "ON")
            set(default TRUE)
          elseif(default STREQUAL "OFF")
            set(default FALSE)
          endif()
        endif()
      endif()
      set(${p}.default_type "${dtype}")
      set(${p}.default "${default}")

      string(JSON ${p}.tunable ERROR_VARIABLE err GET "${reg}" ${section} ${name} tunable)
      if(err)
        if(name STREQUAL "Scalable")
          set(${p}.tunable at_creation)
        else()
          set(${p}.tunable anytime)
        endif()
      endif()

      foreach(f kind values default_type default min max minlength maxlength
          array_minsize array_maxsize tunable description)
        list(APPEND out ${p}.${f})
      endforeach()
    endforeach()
  endforeach()

  foreach(v ${out})
    set(${prefix}.${v} "${${v}}" PARENT_SCOPE)
  endforeach()
endfunction()
