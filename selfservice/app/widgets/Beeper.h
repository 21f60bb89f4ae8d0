#pragma once

namespace wrenfield::shell {

// The system beep of a refused authorization, behind an interface so tests can count it.
class Beeper {
 public:
  virtual ~Beeper() = default;
  virtual void beep() = 0;
};

// The desktop's beep.
class SystemBeeper : public Beeper {
 public:
  void beep() override;
};

}  // namespace wrenfield::shell
