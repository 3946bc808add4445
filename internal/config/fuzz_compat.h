// Forced into every file of the fuzz build (scripts/fuzz-config) only.
// clang 14 cannot use libstdc++ 12's std::expected (it needs newer concepts
// support), so the fuzz build gets this small stand-in with the members the
// configuration code uses. g++ builds never see it.
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <class T, class E>
class expected {
  template <class U>
  static constexpr bool isUnexpected = false;
  template <class G>
  static constexpr bool isUnexpected<unexpected<G>> = true;

 public:
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> && !isUnexpected<std::remove_cvref_t<U>> &&
           std::is_constructible_v<T, U>) expected(U&& u)
      : v_(std::in_place_index<0>, std::forward<U>(u)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace std
#endif
