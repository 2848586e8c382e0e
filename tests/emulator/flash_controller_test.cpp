// SPDX-License-Identifier: MIT
// The flash controller models register by register, as a programming tool drives them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "flash_controller.h"
#include "target_model.h"

namespace {

constexpr uint32_t KIB = 1024;
// Times here are in nanoseconds: the 52500 that a half-word takes in
// BusyWhileProgrammingAndErasing is 52.5 us.
constexpr uint64_t US = 1000;
constexpr uint64_t MS = 1000 * US;

// The emulator's own layout of a chip's flash, by its family row.
int32_t emu_layout(flash_geometry *geometry, uint32_t chip_id, uint32_t size) {
  // The chip id gives the parameters, their flash_type gives the family row, and the row's layout
  // together with the size gives the sectors.
  const chip_params *c = find_chip_params(chip_id);
  const emu_flash_family *f = c != nullptr ? emu_flash_family_for(c->flash_type) : nullptr;
  // A chip id without parameters and a flash type without a family both end here, so the builder
  // never gets a null row.
  if (f == nullptr) return -1;
  return flash_geometry_build(geometry, f->layout, flash_layout_params_of(c, size));
}

// One emulated chip: its flash and option bytes and the controller working on them.
class chip {
 public:
  // Only prepares the setup. The controller comes to exist in start(), so a test can still change
  // setup() in between, as WeakCellFlipsOneBit does with the corrupt fields.
  chip(uint32_t chip_id, uint32_t flash_kib, double scale = 0, uint32_t option_size = 0,
       uint32_t option_base = 0) {
    EXPECT_EQ(emu_layout(&setup_.geometry, chip_id, flash_kib * KIB), 0);
    ops_ = emu_flash_controller_for(setup_.geometry.flash_type);
    const emu_flash_family *family = emu_flash_family_for(setup_.geometry.flash_type);
    // Erased cells are not 0xFF everywhere: the L0 and L1 tests expect untouched words to read 0,
    // so the fill value comes from the family row.
    flash_.assign(flash_kib * KIB, family != nullptr ? family->erased : 0xFF);
    // Zeroed here. The factory values that tests find in options(), such as 0xA5 on the F1, are
    // there only after the controller has been created.
    options_.assign(option_size, 0);
    // The controller works on this very storage, which is how byte() and erased() see what a store
    // did. Resizing flash_ or options_ after this point would leave the setup pointing at freed
    // memory.
    setup_.flash = flash_;
    setup_.options = options_;
    setup_.option_base = option_base;
    setup_.time_scale = scale;
  }
  ~chip() {
    // ctl_ stays null when start() was not called, as for the chips in
    // CreateRefusesASetupThatDoesNotFit. The body runs before the members are destroyed, so the
    // cells still exist while the controller is taken down.
    if (ctl_ != nullptr) ops_->destroy(ctl_);
  }
  // A copy would hold the same ctl_ and destroy it a second time, and its setup would still refer
  // to the first chip's cells.
  chip(const chip &) = delete;
  chip &operator=(const chip &) = delete;

  // Fields the controller needs at creation, such as corrupt or regs_base, have to be set before
  // start().
  emu_flash_controller_setup &setup() { return setup_; }
  void start() {
    ctl_ = ops_->create(setup_);
    ASSERT_NE(ctl_, nullptr);
  }

  uint32_t rd(uint32_t offset, uint32_t size = 4) {
    // A value unlikely to be expected, so a read that reports success without filling in the
    // result does not pass for a zero register.
    uint32_t value = 0xDEADBEEF;
    // A refused access fails the test here; offsets and widths that are meant to be refused go
    // through reg_access() instead.
    EXPECT_TRUE(ops_->read_reg(ctl_, offset, size, now, &value));
    return value;
  }
  void wr(uint32_t offset, uint32_t value, uint32_t size = 4) {
    EXPECT_TRUE(ops_->write_reg(ctl_, offset, size, value, now));
  }
  emu_flash_store_result store(uint32_t address, uint32_t size, uint32_t value) {
    // The result goes back unchecked, because many tests want a store to be flagged or to end in a
    // bus error.
    return ops_->store(ctl_, address, size, value, now);
  }
  // Whether the block answers a read and a write of this width at this offset.
  bool reg_access(uint32_t offset, uint32_t size) {
    uint32_t value = 0;
    const bool read = ops_->read_reg(ctl_, offset, size, now, &value);
    // The probe writes 0, so where the block accepts it the register changes. Reads and writes
    // have to agree on which offsets and widths exist.
    const bool write = ops_->write_reg(ctl_, offset, size, 0, now);
    EXPECT_EQ(read, write);
    return read && write;
  }
  void reset() { ops_->reset(ctl_); }
  // The call gets no time, so after moving now a test first makes a register access, such as sr(),
  // and only then expects the 0 that means idle.
  uint64_t busy_until() { return ops_->busy_until(ctl_); }

  // Reads the cells directly, past the controller. An address below the flash wraps to a huge
  // index, so at() throws for it just as it does for one past the end.
  uint8_t byte(uint32_t address) { return flash_.at(address - FLASH_MAIN_BASE); }
  // Little-endian, as the core sees it: the bytes 0x34, 0x12 give 0x1234.
  uint16_t half(uint32_t address) { return byte(address) | byte(address + 1) << 8; }
  uint32_t word(uint32_t address) { return half(address) | half(address + 2) << 16; }
  // Compares with 0xFF and so fits the F1 and F4 parts only; the L0 and L1 tests look for zeros
  // through word() and cells().
  bool erased(uint32_t address, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
      if (byte(address + i) != 0xFF) return false;
    }
    return true;
  }
  void fill(uint32_t address, uint32_t size, uint8_t value) {
    // Writes the cells without keys, timing or protection. Nothing checks the range, so the caller
    // keeps it inside the flash.
    std::memset(flash_.data() + (address - FLASH_MAIN_BASE), value, size);
  }
  std::vector<uint8_t> &options() { return options_; }
  std::span<const uint8_t> cells(uint32_t address, uint32_t size) {
    // A view into flash_, valid only as long as the chip lives.
    return std::span<const uint8_t>(flash_).subspan(address - FLASH_MAIN_BASE, size);
  }

  // The clock handed to each register access and store. The class does not advance it; tests move
  // it by assigning to it.
  uint64_t now = 1 * MS;

 private:
  emu_flash_controller_setup setup_{};
  const emu_flash_controller_ops *ops_ = nullptr;
  emu_flash_controller *ctl_ = nullptr;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> options_;
};

// ---------------------------------------------------------------------------------------------
// Page controller (flash_type 1 and 2)

constexpr uint32_t F1_OPTION_BASE = 0x1FFFF800;

// A medium-density part: 128 KiB in 1 KiB pages, 16 option bytes.
class f1 : public chip {
 public:
  explicit f1(double scale = 0, uint32_t chip_id = 0x410, uint32_t kib = 128)
      : chip(chip_id, kib, scale, 16, F1_OPTION_BASE) {
    // The controller is created right here, so a test that has to change the setup first uses chip
    // itself instead of f1.
    start();
  }
  void unlock() {
    // The order matters: the second key first, or any other wrong value, keeps the register locked
    // until a reset.
    wr(FLASH_F1_KEYR, FLASH_KEY1);
    wr(FLASH_F1_KEYR, FLASH_KEY2);
  }
  void unlock_options() {
    // The option keys count only while the control register is open, so the main keys go first.
    // Writing them to a register that is already open does no harm.
    unlock();
    wr(FLASH_F1_OPTKEYR, FLASH_KEY1);
    wr(FLASH_F1_OPTKEYR, FLASH_KEY2);
  }
  // Programs half-words with PG set.
  void program(uint32_t address, std::initializer_list<uint16_t> halves) {
    // Replaces the whole register, so OPTWRE and the erase bits are dropped, and the 0 at the end
    // drops PG as well. Use it with a time scale of 0: a busy controller ignores control register
    // writes, so that last one would be lost.
    wr(FLASH_F1_CR, FLASH_F1_CR_PG);
    for (uint16_t h : halves) {
      EXPECT_EQ(store(address, 2, h), EMU_FLASH_STORE_DONE) << std::hex << address;
      address += 2;
    }
    wr(FLASH_F1_CR, 0);
  }
  uint32_t sr() { return rd(FLASH_F1_SR); }
};

TEST(flash_f1, KeySequences) {
  struct key_case {
    const char *name;
    std::vector<uint32_t> keys;
    bool unlocked;
  };
  // A first key sent twice fails because the second one stands where the second key belongs. Extra
  // keys after a complete pair change nothing.
  const key_case cases[] = {
      {"both keys in order", {FLASH_KEY1, FLASH_KEY2}, true},
      {"keys swapped", {FLASH_KEY2, FLASH_KEY1}, false},
      {"a wrong second key", {FLASH_KEY1, 0x12345678}, false},
      {"right keys after a wrong one", {0, FLASH_KEY1, FLASH_KEY2}, false},
      {"first key twice", {FLASH_KEY1, FLASH_KEY1, FLASH_KEY2}, false},
      {"keys again once open", {FLASH_KEY1, FLASH_KEY2, FLASH_KEY1}, true},
  };
  for (const key_case &c : cases) {
    SCOPED_TRACE(c.name);
    f1 t;
    EXPECT_EQ(t.rd(FLASH_F1_CR), FLASH_F1_CR_LOCK);
    for (uint32_t key : c.keys) t.wr(FLASH_F1_KEYR, key);
    // PG serves as a probe: an open register takes it and reads back PG alone, a locked one
    // ignores it and still reads LOCK.
    t.wr(FLASH_F1_CR, FLASH_F1_CR_PG);
    EXPECT_EQ(t.rd(FLASH_F1_CR), c.unlocked ? FLASH_F1_CR_PG : FLASH_F1_CR_LOCK);
    // Only a reset ends the lock-out of a wrong key.
    t.reset();
    // The reset locks the opened cases too, so the keys are needed in each case; the 0 read next
    // also shows that the reset cleared PG.
    t.unlock();
    EXPECT_EQ(t.rd(FLASH_F1_CR), 0u);
  }
}

TEST(flash_f1, LockBitClosesUntilTheKeysAgain) {
  f1 t;
  t.unlock();
  t.wr(FLASH_F1_CR, FLASH_F1_CR_LOCK);
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PG);
  EXPECT_EQ(t.rd(FLASH_F1_CR), FLASH_F1_CR_LOCK);
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 2, 0x1234), EMU_FLASH_STORE_FLAGGED);
  // No reset is needed here: setting LOCK is not a wrong key, so the same pair opens the register
  // again.
  t.unlock();
  EXPECT_EQ(t.rd(FLASH_F1_CR), 0u);
}

TEST(flash_f1, NarrowWriteToKeyRegisterIsAWrongKey) {
  f1 t;
  // The low half of the right key, written as a half-word, counts as a wrong key, so the full and
  // correct pair in unlock() comes too late.
  t.wr(FLASH_F1_KEYR, FLASH_KEY1 & 0xFFFF, 2);
  t.unlock();
  EXPECT_EQ(t.rd(FLASH_F1_CR), FLASH_F1_CR_LOCK);
}

TEST(flash_f1, ProgramsHalfWordsOnly) {
  struct size_case {
    uint32_t address;
    uint32_t size;
    emu_flash_store_result result;
  };
  // 128 KiB end at 0x08020000: the half-word at 0x0801FFFE is the last that fits, and the next
  // address is already a bus error.
  const size_case cases[] = {
      {0x08000000, 2, EMU_FLASH_STORE_DONE},      {0x08000000, 4, EMU_FLASH_STORE_BUS_ERROR},
      {0x08000000, 1, EMU_FLASH_STORE_BUS_ERROR}, {0x08000001, 2, EMU_FLASH_STORE_BUS_ERROR},
      {0x0801FFFE, 2, EMU_FLASH_STORE_DONE},      {0x08020000, 2, EMU_FLASH_STORE_BUS_ERROR},
      {0x20000000, 2, EMU_FLASH_STORE_BUS_ERROR},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " size " << c.size);
    f1 t;
    t.unlock();
    t.wr(FLASH_F1_CR, FLASH_F1_CR_PG);
    // Only the low bits of the value that fit the width are stored, so a half-word store of
    // 0x11223344 leaves 0x3344.
    EXPECT_EQ(t.store(c.address, c.size, 0x11223344), c.result);
    if (c.result == EMU_FLASH_STORE_DONE) {
      EXPECT_EQ(t.half(c.address), 0x3344);
    } else {
      EXPECT_TRUE(t.erased(FLASH_MAIN_BASE, 128 * KIB));
    }
    // A bus error is reported by the store's result alone; neither error bit of the status
    // register is set for it.
    EXPECT_EQ(t.sr() & (FLASH_F1_SR_PGERR | FLASH_F1_SR_WRPRTERR), 0u);
  }
}

TEST(flash_f1, ProgrammedHalfWordTakesOnlyZero) {
  f1 t;
  t.unlock();
  t.program(FLASH_MAIN_BASE, {0x1234});
  EXPECT_EQ(t.sr(), FLASH_F1_SR_EOP);
  // Status bits are cleared by writing a one to them. Without this the next check would find the
  // old EOP beside PGERR.
  t.wr(FLASH_F1_SR, FLASH_F1_SR_EOP);

  t.wr(FLASH_F1_CR, FLASH_F1_CR_PG);
  // 0x1030 is 0x1234 with the bits 0x0204 cleared, which the cells could take, but the controller
  // wants the half-word erased first.
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 2, 0x1030), EMU_FLASH_STORE_FLAGGED);  // even clearing bits
  EXPECT_EQ(t.sr(), FLASH_F1_SR_PGERR);
  EXPECT_EQ(t.half(FLASH_MAIN_BASE), 0x1234);
  t.wr(FLASH_F1_SR, FLASH_F1_SR_PGERR);
  EXPECT_EQ(t.sr(), 0u);

  // Zero is the one value accepted over a programmed half-word.
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 2, 0x0000), EMU_FLASH_STORE_DONE);
  EXPECT_EQ(t.half(FLASH_MAIN_BASE), 0x0000);
  EXPECT_EQ(t.sr(), FLASH_F1_SR_EOP);
}

TEST(flash_f1, StoreWithoutProgrammingModeChangesNothing) {
  f1 t;
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 2, 0x1234), EMU_FLASH_STORE_FLAGGED);  // locked
  t.unlock();
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 2, 0x1234), EMU_FLASH_STORE_FLAGGED);  // PG clear
  EXPECT_TRUE(t.erased(FLASH_MAIN_BASE, 4));
}

TEST(flash_f1, PageAndMassErase) {
  f1 t;
  t.unlock();
  // Zeros in the first word of pages 0, 1 and 2 make it visible which page an erase touched and
  // that its neighbours kept their contents.
  for (uint32_t page = 0; page < 3; ++page) t.program(FLASH_MAIN_BASE + page * KIB, {0, 0});

  // AR may point anywhere into the page.
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PER);
  // 0x08000400 + 0x123 = 0x08000523 lies inside page 1, and all of that page is erased, from its
  // start.
  t.wr(FLASH_F1_AR, FLASH_MAIN_BASE + KIB + 0x123);
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PER | FLASH_F1_CR_STRT);
  EXPECT_EQ(t.sr(), FLASH_F1_SR_EOP);
  EXPECT_EQ(t.rd(FLASH_F1_CR), FLASH_F1_CR_PER);  // STRT ends with the operation
  EXPECT_EQ(t.word(FLASH_MAIN_BASE), 0u);
  EXPECT_TRUE(t.erased(FLASH_MAIN_BASE + KIB, KIB));
  EXPECT_EQ(t.word(FLASH_MAIN_BASE + 2 * KIB), 0u);

  // An address outside the flash erases nothing.
  t.wr(FLASH_F1_SR, FLASH_F1_SR_EOP);
  t.wr(FLASH_F1_AR, 0x20000000);
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PER | FLASH_F1_CR_STRT);
  // EOP was cleared before, so a zero status means that no operation ran and no error was flagged.
  EXPECT_EQ(t.sr(), 0u);

  t.wr(FLASH_F1_CR, FLASH_F1_CR_MER);
  t.wr(FLASH_F1_CR, FLASH_F1_CR_MER | FLASH_F1_CR_STRT);
  EXPECT_TRUE(t.erased(FLASH_MAIN_BASE, 128 * KIB));
  EXPECT_EQ(t.sr(), FLASH_F1_SR_EOP);
}

TEST(flash_f1, XlSecondBankHasItsOwnRegisters) {
  constexpr uint32_t BANK2 = FLASH_MAIN_BASE + FLASH_F1_BANK_SIZE;
  constexpr uint32_t B2 = FLASH_F1_BANK2_OFFSET;
  f1 t(0, 0x430, 1024);
  t.unlock();
  // The first bank's keys leave the second locked.
  t.wr(B2 + FLASH_F1_CR, FLASH_F1_CR_PG);
  EXPECT_EQ(t.rd(B2 + FLASH_F1_CR), FLASH_F1_CR_LOCK);
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PG);
  // PG is set in the first bank's register only. A store is judged by the registers of the bank
  // its address falls in.
  EXPECT_EQ(t.store(BANK2, 2, 0x1111), EMU_FLASH_STORE_FLAGGED);

  t.wr(B2 + FLASH_F1_KEYR, FLASH_KEY1);
  t.wr(B2 + FLASH_F1_KEYR, FLASH_KEY2);
  t.wr(B2 + FLASH_F1_CR, FLASH_F1_CR_PG);
  EXPECT_EQ(t.store(BANK2, 2, 0x1111), EMU_FLASH_STORE_DONE);
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 2, 0x2222), EMU_FLASH_STORE_DONE);
  EXPECT_EQ(t.rd(B2 + FLASH_F1_SR), FLASH_F1_SR_EOP);

  // Each bank's mass erase and page erase stay within the bank.
  t.wr(B2 + FLASH_F1_CR, FLASH_F1_CR_MER | FLASH_F1_CR_STRT);
  EXPECT_TRUE(t.erased(BANK2, 2));
  EXPECT_EQ(t.half(FLASH_MAIN_BASE), 0x2222);
  t.wr(FLASH_F1_AR, FLASH_MAIN_BASE);
  // Both address registers point into the first bank. Started from the second bank's control
  // register this erases nothing; started from the first bank's, it erases the page.
  t.wr(B2 + FLASH_F1_AR, FLASH_MAIN_BASE);
  t.wr(B2 + FLASH_F1_CR, FLASH_F1_CR_PER | FLASH_F1_CR_STRT);
  EXPECT_EQ(t.half(FLASH_MAIN_BASE), 0x2222);
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PER | FLASH_F1_CR_STRT);
  EXPECT_TRUE(t.erased(FLASH_MAIN_BASE, 2));
}

TEST(flash_f1, OptionBytesWithComplements) {
  f1 t;
  // Factory values: read protection off, nothing write-protected.
  EXPECT_EQ(t.options()[0], 0xA5);
  EXPECT_EQ(t.options()[1], 0x5A);
  EXPECT_EQ(t.rd(FLASH_F1_OBR), 0x03FFFFFCu);
  EXPECT_EQ(t.rd(FLASH_F1_WRPR), 0xFFFFFFFFu);

  // The option key counts only with the control register open.
  t.wr(FLASH_F1_OPTKEYR, FLASH_KEY1);
  t.wr(FLASH_F1_OPTKEYR, FLASH_KEY2);
  // These keys open the control register, but the option keys written before them are not
  // remembered, so OPTWRE stays clear.
  t.unlock();
  EXPECT_EQ(t.rd(FLASH_F1_CR) & FLASH_F1_CR_OPTWRE, 0u);
  t.reset();
  t.unlock_options();
  EXPECT_EQ(t.rd(FLASH_F1_CR), FLASH_F1_CR_OPTWRE);

  t.wr(FLASH_F1_CR, FLASH_F1_CR_OPTWRE | FLASH_F1_CR_OPTER);
  // Erases all 16 option bytes, the read protection byte included. The new values act only from
  // the next reset, so programming can go on.
  t.wr(FLASH_F1_CR, FLASH_F1_CR_OPTWRE | FLASH_F1_CR_OPTER | FLASH_F1_CR_STRT);
  for (uint8_t b : t.options()) EXPECT_EQ(b, 0xFF);

  t.wr(FLASH_F1_CR, FLASH_F1_CR_OPTWRE | FLASH_F1_CR_OPTPG);
  const uint32_t opt = F1_OPTION_BASE;
  // The erase removed the read protection byte, so level 0 is written back before the reset below;
  // otherwise the part would come up protected.
  EXPECT_EQ(t.store(opt + FLASH_F1_OPT_RDP, 2, 0x00A5), EMU_FLASH_STORE_DONE);
  // The high byte is the controller's: it writes the complement there.
  EXPECT_EQ(t.store(opt + FLASH_F1_OPT_DATA0, 2, 0xFF5C), EMU_FLASH_STORE_DONE);
  // A cleared bit protects: 0xFE clears bit 0, and the controller adds the complement 0x01 in the
  // byte after it.
  EXPECT_EQ(t.store(opt + FLASH_F1_OPT_WRP0, 2, 0x00FE), EMU_FLASH_STORE_DONE);
  // The option bytes are stricter than the main flash: over a programmed half-word even zero is
  // refused.
  EXPECT_EQ(t.store(opt + FLASH_F1_OPT_DATA0, 2, 0x0000), EMU_FLASH_STORE_FLAGGED);
  EXPECT_EQ(t.sr() & FLASH_F1_SR_PGERR, FLASH_F1_SR_PGERR);
  EXPECT_EQ(t.store(opt + FLASH_F1_OPT_DATA1, 4, 0), EMU_FLASH_STORE_BUS_ERROR);
  EXPECT_EQ(t.options()[4], 0x5C);
  EXPECT_EQ(t.options()[5], 0xA3);
  EXPECT_EQ(t.options()[8], 0xFE);
  EXPECT_EQ(t.options()[9], 0x01);

  // Without OPTWRE the option bytes take nothing.
  t.wr(FLASH_F1_CR, FLASH_F1_CR_OPTPG);
  EXPECT_EQ(t.store(opt + FLASH_F1_OPT_DATA1, 2, 0x11), EMU_FLASH_STORE_FLAGGED);

  // They take effect at the next reset: DATA0 in OBR, WRP0 bit 0 guards the first 4 KiB.
  EXPECT_EQ(t.rd(FLASH_F1_WRPR), 0xFFFFFFFFu);
  t.reset();
  EXPECT_EQ((t.rd(FLASH_F1_OBR) >> FLASH_F1_OBR_DATA0_SHIFT) & 0xFF, 0x5Cu);
  EXPECT_EQ(t.rd(FLASH_F1_OBR) & (FLASH_F1_OBR_RDPRT | FLASH_F1_OBR_OPTERR), 0u);
  EXPECT_EQ(t.rd(FLASH_F1_WRPR), 0xFFFFFFFEu);
  t.unlock();
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PG);
  // WRP0 bit 0 covers 0x08000000 to 0x08000FFF, so the half-word at 0x08000FFE is still guarded
  // and the one at 0x08001000 is free.
  EXPECT_EQ(t.store(FLASH_MAIN_BASE + 4 * KIB - 2, 2, 0), EMU_FLASH_STORE_FLAGGED);
  EXPECT_EQ(t.sr(), FLASH_F1_SR_WRPRTERR);
  EXPECT_EQ(t.store(FLASH_MAIN_BASE + 4 * KIB, 2, 0), EMU_FLASH_STORE_DONE);
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PER);
  t.wr(FLASH_F1_AR, FLASH_MAIN_BASE);
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PER | FLASH_F1_CR_STRT);
  // One protected range is enough to refuse the whole mass erase, so the zero just stored outside
  // that range has to survive.
  t.wr(FLASH_F1_CR, FLASH_F1_CR_MER | FLASH_F1_CR_STRT);
  EXPECT_EQ(t.half(FLASH_MAIN_BASE + 4 * KIB), 0u);  // a mass erase stops at protection too
}

TEST(flash_f1, OptionByteAndComplementDisagreeing) {
  f1 t;
  // A byte and its complement have to give 0xFF when XORed: 0xFF with 0x00 does, 0xFF with 0x12
  // does not.
  t.options()[FLASH_F1_OPT_USER + 1] = 0x00;   // USER 0xFF with complement 0x00: fine
  t.options()[FLASH_F1_OPT_DATA1 + 1] = 0x12;  // DATA1 0xFF against 0x12: broken
  // The option bytes are evaluated at a reset, so values planted directly in the cells show in OBR
  // only after one.
  t.reset();
  EXPECT_EQ(t.rd(FLASH_F1_OBR) & FLASH_F1_OBR_OPTERR, FLASH_F1_OBR_OPTERR);
}

TEST(flash_f1, ReadProtectionLiftedErasesTheFlash) {
  f1 t;
  t.unlock();
  t.program(FLASH_MAIN_BASE, {0x1234});
  t.unlock_options();
  // An erased protection byte is not the level 0 value, so the part is protected from the next
  // reset on. Becoming protected leaves the flash as it was.
  t.wr(FLASH_F1_CR, FLASH_F1_CR_OPTWRE | FLASH_F1_CR_OPTER | FLASH_F1_CR_STRT);
  t.reset();  // RDP erased: protected
  EXPECT_EQ(t.rd(FLASH_F1_OBR) & FLASH_F1_OBR_RDPRT, FLASH_F1_OBR_RDPRT);
  EXPECT_EQ(t.half(FLASH_MAIN_BASE), 0x1234);
  // The reset locked the control register and dropped OPTWRE, so both pairs of keys are needed
  // again.
  t.unlock_options();
  t.wr(FLASH_F1_CR, FLASH_F1_CR_OPTWRE | FLASH_F1_CR_OPTPG);
  // Going back to level 0 wipes the main flash with this very store; no reset comes between it and
  // the check.
  EXPECT_EQ(t.store(F1_OPTION_BASE, 2, FLASH_F1_RDP_LEVEL0), EMU_FLASH_STORE_DONE);
  EXPECT_TRUE(t.erased(FLASH_MAIN_BASE, 128 * KIB));
}

TEST(flash_f0, OptionRegisterLayoutOfTheF0AndF3Parts) {
  f1 t(0, 0x440, 64);
  // The level 0 value depends on the family: 0xAA here, 0xA5 on the 0x410 part. OBR has other bits
  // in other places too, hence its different factory value.
  EXPECT_EQ(t.options()[0], 0xAA);  // level 0 of these parts
  EXPECT_EQ(t.rd(FLASH_F1_OBR), 0xFFFFFF00u);
}

TEST(flash_f1, BusyWhileProgrammingAndErasing) {
  f1 t(1.0);
  t.unlock();
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PG);
  const uint64_t start = t.now;
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 2, 0xAAAA), EMU_FLASH_STORE_DONE);
  // One half-word takes 52.5 us at scale 1, so at 50 us the controller is still busy and at 52.5
  // us it is free.
  EXPECT_EQ(t.busy_until(), start + 52500);
  t.now = start + 50 * US;
  EXPECT_EQ(t.sr(), FLASH_F1_SR_BSY);
  // The control register ignores writes while busy.
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PER);
  EXPECT_EQ(t.rd(FLASH_F1_CR), FLASH_F1_CR_PG);
  // A second store waits for the first: the bus stalls.
  EXPECT_EQ(t.store(FLASH_MAIN_BASE + 2, 2, 0xBBBB), EMU_FLASH_STORE_DONE);
  // The second store was made at 50 us but starts when the first ends: 52.5 + 52.5 = 105 us, not
  // 50 + 52.5. The call itself returns DONE at once; only the recorded end moves.
  EXPECT_EQ(t.busy_until(), start + 2 * 52500);
  t.now = start + 105 * US;
  // The end time itself already counts as finished: at exactly 105 us the status shows EOP and no
  // BSY.
  EXPECT_EQ(t.sr(), FLASH_F1_SR_EOP);
  EXPECT_EQ(t.busy_until(), 0u);

  t.wr(FLASH_F1_CR, FLASH_F1_CR_PER);
  t.wr(FLASH_F1_AR, FLASH_MAIN_BASE);
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PER | FLASH_F1_CR_STRT);
  // While the erase runs STRT reads back as set. It clears by itself when the erase ends, 30 ms
  // after the start.
  EXPECT_EQ(t.rd(FLASH_F1_CR), FLASH_F1_CR_PER | FLASH_F1_CR_STRT);
  t.now += 29 * MS;
  EXPECT_EQ(t.sr() & FLASH_F1_SR_BSY, FLASH_F1_SR_BSY);
  t.now += 1 * MS;
  EXPECT_EQ(t.sr() & FLASH_F1_SR_BSY, 0u);
  EXPECT_EQ(t.rd(FLASH_F1_CR), FLASH_F1_CR_PER);

  // A reset ends a running operation.
  t.unlock();
  t.wr(FLASH_F1_CR, FLASH_F1_CR_MER | FLASH_F1_CR_STRT);
  EXPECT_NE(t.sr() & FLASH_F1_SR_BSY, 0u);
  // Without the reset the mass erase would still be running, as now has not moved since it
  // started.
  t.reset();
  EXPECT_EQ(t.sr(), 0u);
}

TEST(flash_f1, TimeScale) {
  f1 half_speed(2.0);
  half_speed.unlock();
  half_speed.wr(FLASH_F1_CR, FLASH_F1_CR_PG);
  EXPECT_EQ(half_speed.store(FLASH_MAIN_BASE, 2, 0), EMU_FLASH_STORE_DONE);
  // The scale multiplies the real time: 52.5 us times 2 is 105 us. With 0 an operation has ended
  // by the next access.
  EXPECT_EQ(half_speed.busy_until(), half_speed.now + 105 * US);

  f1 instant(0);
  instant.unlock();
  instant.wr(FLASH_F1_CR, FLASH_F1_CR_MER | FLASH_F1_CR_STRT);
  EXPECT_EQ(instant.sr(), FLASH_F1_SR_EOP);
}

TEST(flash_f1, WeakCellFlipsOneBit) {
  // A plain chip, because the weak cell has to be in the setup before the controller is created
  // and f1 creates its controller at once.
  chip t(0x410, 128, 0, 16, F1_OPTION_BASE);
  t.setup().corrupt = true;
  t.setup().corrupt_address = FLASH_MAIN_BASE + 0x101;
  t.start();
  t.wr(FLASH_F1_KEYR, FLASH_KEY1);
  t.wr(FLASH_F1_KEYR, FLASH_KEY2);
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PG);
  EXPECT_EQ(t.store(FLASH_MAIN_BASE + 0xFE, 2, 0x1234), EMU_FLASH_STORE_DONE);
  EXPECT_EQ(t.store(FLASH_MAIN_BASE + 0x100, 2, 0x1234), EMU_FLASH_STORE_DONE);
  EXPECT_EQ(t.half(FLASH_MAIN_BASE + 0xFE), 0x1234);
  // 0x101 is the high byte of the half-word at 0x100, so 0x12 becomes 0x13 and the half-word reads
  // 0x1334. The store still reports DONE; only reading back shows the damage.
  EXPECT_EQ(t.half(FLASH_MAIN_BASE + 0x100), 0x1334);
}

TEST(flash_f1, RegisterAccessSizes) {
  f1 t;
  // The upper half of the factory value 0x03FFFFFC.
  EXPECT_EQ(t.rd(FLASH_F1_OBR + 2, 2), 0x03FFu);
  EXPECT_EQ(t.rd(FLASH_F1_CR, 1), FLASH_F1_CR_LOCK);
  // An offset without a register still answers, with 0, up to the end of the block at 0x400.
  EXPECT_EQ(t.rd(0x3FC), 0u);
  t.unlock();
  t.wr(FLASH_F1_CR + 1, FLASH_F1_CR_OPTWRE >> 8, 1);  // the other byte keeps its bits
  t.wr(FLASH_F1_CR, FLASH_F1_CR_PG, 1);
  EXPECT_EQ(t.rd(FLASH_F1_CR), FLASH_F1_CR_PG);
  // In turn: a word and a half-word that are not aligned, the first offset past the block, and a
  // width of three bytes.
  for (const auto &[offset, size] : {std::pair{0x0Eu, 4u}, {0x0Du, 2u}, {0x400u, 4u}, {0u, 3u}}) {
    EXPECT_FALSE(t.reg_access(offset, size)) << offset;
  }
}

// ---------------------------------------------------------------------------------------------
// Sector controller (flash_type 3 and 4)

class f4 : public chip {
 public:
  explicit f4(double scale = 0, uint32_t chip_id = 0x413, uint32_t kib = 1024)
      : chip(chip_id, kib, scale) {
    start();
  }
  void unlock() {
    wr(FLASH_F4_KEYR, FLASH_KEY1);
    wr(FLASH_F4_KEYR, FLASH_KEY2);
  }
  void unlock_options() {
    wr(FLASH_F4_OPTKEYR, FLASH_F4_OPTKEY1);
    wr(FLASH_F4_OPTKEYR, FLASH_F4_OPTKEY2);
  }
  void erase_sector(uint32_t snb) {
    // The sector is selected by one write and started by a second. Both replace the whole
    // register, so PG, the parallelism and the interrupt enables are lost. snb is the raw field
    // value, which on a two-bank part is 0x10 and up for the second bank.
    const uint32_t cr = FLASH_F4_CR_SER | snb << FLASH_F4_CR_SNB_SHIFT;
    wr(FLASH_F4_CR, cr);
    wr(FLASH_F4_CR, cr | FLASH_F4_CR_STRT);
  }
  void program_mode(uint32_t psize) {
    // Replaces the register as well. The parallelism fixes the store width: each later store has
    // to match it in size and alignment.
    wr(FLASH_F4_CR, FLASH_F4_CR_PG | psize << FLASH_F4_CR_PSIZE_SHIFT);
  }
  uint32_t sr() { return rd(FLASH_F4_SR); }
};

TEST(flash_f4, KeySequences) {
  struct key_case {
    uint32_t reg;
    std::vector<uint32_t> keys;
    bool unlocked;
  };
  const key_case cases[] = {
      {FLASH_F4_KEYR, {FLASH_KEY1, FLASH_KEY2}, true},
      {FLASH_F4_KEYR, {FLASH_KEY2, FLASH_KEY1}, false},
      {FLASH_F4_KEYR, {FLASH_F4_OPTKEY1, FLASH_F4_OPTKEY2}, false},
      {FLASH_F4_KEYR, {1, FLASH_KEY1, FLASH_KEY2}, false},
      {FLASH_F4_OPTKEYR, {FLASH_F4_OPTKEY1, FLASH_F4_OPTKEY2}, true},
      {FLASH_F4_OPTKEYR, {FLASH_KEY1, FLASH_KEY2}, false},
  };
  for (const key_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.reg << " " << c.keys.size());
    f4 t;
    // Each key register opens a lock of its own: KEYR the one in CR, OPTKEYR the one in OPTCR.
    const uint32_t lock_reg = c.reg == FLASH_F4_KEYR ? FLASH_F4_CR : FLASH_F4_OPTCR;
    const uint32_t lock_bit = c.reg == FLASH_F4_KEYR ? FLASH_F4_CR_LOCK : FLASH_F4_OPTCR_OPTLOCK;
    EXPECT_EQ(t.rd(lock_reg) & lock_bit, lock_bit);
    for (uint32_t key : c.keys) t.wr(c.reg, key);
    EXPECT_EQ(t.rd(lock_reg) & lock_bit, c.unlocked ? 0u : lock_bit);
    t.reset();
    EXPECT_EQ(t.rd(lock_reg) & lock_bit, lock_bit);
  }
}

TEST(flash_f4, AccessSizeMustMatchParallelism) {
  struct psize_case {
    uint32_t psize;
    uint32_t address;
    uint32_t size;
    uint32_t error;  // 0: programmed
  };
  // A wrong width gives PGPERR, a wrong alignment PGAERR. With 64-bit parallelism a word is the
  // right width, but the first one has to lie on a multiple of 8, so 0x08000004 is an alignment
  // error.
  const psize_case cases[] = {
      {FLASH_F4_PSIZE_X8, 0x08000001, 1, 0},
      {FLASH_F4_PSIZE_X8, 0x08000000, 4, FLASH_F4_SR_PGPERR},
      {FLASH_F4_PSIZE_X16, 0x08000002, 2, 0},
      {FLASH_F4_PSIZE_X16, 0x08000000, 1, FLASH_F4_SR_PGPERR},
      {FLASH_F4_PSIZE_X16, 0x08000001, 2, FLASH_F4_SR_PGAERR},
      {FLASH_F4_PSIZE_X32, 0x08000004, 4, 0},
      {FLASH_F4_PSIZE_X32, 0x08000000, 2, FLASH_F4_SR_PGPERR},
      {FLASH_F4_PSIZE_X32, 0x08000002, 4, FLASH_F4_SR_PGAERR},
      {FLASH_F4_PSIZE_X64, 0x08000004, 4, FLASH_F4_SR_PGAERR},
  };
  for (const psize_case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "psize " << c.psize << " at " << std::hex << c.address << " size " << c.size);
    f4 t;
    t.unlock();
    t.program_mode(c.psize);
    EXPECT_EQ(t.store(c.address, c.size, 0x12345678),
              c.error == 0 ? EMU_FLASH_STORE_DONE : EMU_FLASH_STORE_FLAGGED);
    EXPECT_EQ(t.sr(), c.error);
    if (c.error == 0) {
      // The lowest byte of 0x12345678 lands at the store's address whatever the width, so this
      // check fits all the accepted cases.
      EXPECT_EQ(t.byte(c.address), 0x78);
      EXPECT_FALSE(t.erased(FLASH_MAIN_BASE, 16));
    } else {
      EXPECT_TRUE(t.erased(FLASH_MAIN_BASE, 16));
    }
  }
}

TEST(flash_f4, DoubleWordFromTwoWordStores) {
  f4 t;
  t.unlock();
  t.program_mode(FLASH_F4_PSIZE_X64);
  EXPECT_EQ(t.store(0x08000008, 4, 0x11111111), EMU_FLASH_STORE_DONE);
  EXPECT_TRUE(t.erased(0x08000008, 8));  // waits for its second half
  // The second word is at 8 + 4 = 0xC, and only with it are both halves programmed.
  EXPECT_EQ(t.store(0x0800000C, 4, 0x22222222), EMU_FLASH_STORE_DONE);
  EXPECT_EQ(t.word(0x08000008), 0x11111111u);
  EXPECT_EQ(t.word(0x0800000C), 0x22222222u);
  EXPECT_EQ(t.store(0x08000010, 4, 0), EMU_FLASH_STORE_DONE);
  // After 0x10 the only valid partner is 0x14. Another address flags an error, and the waiting
  // half is not programmed either.
  EXPECT_EQ(t.store(0x08000018, 4, 0), EMU_FLASH_STORE_FLAGGED);  // not the second half
  EXPECT_EQ(t.sr(), FLASH_F4_SR_PGAERR);
  EXPECT_TRUE(t.erased(0x08000010, 16));
}

TEST(flash_f4, ProgrammingOutOfSequence) {
  f4 t;
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 4, 0), EMU_FLASH_STORE_FLAGGED);  // locked
  EXPECT_EQ(t.sr(), FLASH_F4_SR_PGSERR);
  t.wr(FLASH_F4_SR, FLASH_F4_SR_PGSERR);
  t.unlock();
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 1, 0), EMU_FLASH_STORE_FLAGGED);  // PG clear
  EXPECT_EQ(t.sr(), FLASH_F4_SR_PGSERR);
  t.wr(FLASH_F4_SR, FLASH_F4_SR_ERRORS);
  // OPERR joins the error bit when error interrupts are on.
  t.wr(FLASH_F4_CR, 1u << 25);
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 1, 0), EMU_FLASH_STORE_FLAGGED);
  EXPECT_EQ(t.sr(), FLASH_F4_SR_PGSERR | FLASH_F4_SR_OPERR);
  EXPECT_TRUE(t.erased(FLASH_MAIN_BASE, 4));
  // An address that is neither flash nor option memory of this chip is a bus error, not a flagged
  // programming error.
  EXPECT_EQ(t.store(0x1FFF0000, 4, 0), EMU_FLASH_STORE_BUS_ERROR);
}

TEST(flash_f4, ProgrammingOnlyClearsBits) {
  f4 t;
  t.unlock();
  t.program_mode(FLASH_F4_PSIZE_X8);
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 1, 0xF0), EMU_FLASH_STORE_DONE);
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 1, 0x3C), EMU_FLASH_STORE_DONE);
  // The result is the AND of old and new: 0xF0 & 0x3C = 0x30. Unlike the F1, this controller does
  // not ask for an erased cell first.
  EXPECT_EQ(t.byte(FLASH_MAIN_BASE), 0x30);
  // EOP reports only with its interrupt enabled.
  EXPECT_EQ(t.sr(), 0u);
  // Bit 24 enables the end-of-operation interrupt. The parallelism field becomes 0, which still
  // fits the byte store that follows.
  t.wr(FLASH_F4_CR, FLASH_F4_CR_PG | (1u << 24));
  EXPECT_EQ(t.store(FLASH_MAIN_BASE + 1, 1, 0), EMU_FLASH_STORE_DONE);
  EXPECT_EQ(t.sr(), FLASH_F4_SR_EOP);
}

TEST(flash_f4, SectorLayoutsOfTheParts) {
  struct sector_case {
    uint32_t chip_id;
    uint32_t kib;
    uint32_t snb;
    uint32_t address;
    uint32_t size;  // 0: no such sector, PGSERR
  };
  // On the 0x413, sector 5 starts at 128 KiB and 128 KiB sectors follow, so sector 11 starts at
  // 128 + 6 * 128 = 896 KiB, or 0x080E0000. On the two-bank 0x419, field values from 0x10 count
  // the second bank, so 0x15 is its sector 5 at 1024 + 128 KiB, and 12 names no sector. With 1024
  // KiB that part has no second bank for 0x10 to select.
  const sector_case cases[] = {
      {0x413, 1024, 0, 0x08000000, 16 * KIB},
      {0x413, 1024, 3, 0x0800C000, 16 * KIB},
      {0x413, 1024, 4, 0x08010000, 64 * KIB},
      {0x413, 1024, 5, 0x08020000, 128 * KIB},
      {0x413, 1024, 11, 0x080E0000, 128 * KIB},
      {0x413, 1024, 12, 0, 0},
      {0x423, 256, 6, 0, 0},
      {0x419, 2048, 0x10, 0x08100000, 16 * KIB},
      {0x419, 2048, 0x15, 0x08120000, 128 * KIB},
      {0x419, 2048, 12, 0, 0},
      {0x419, 1024, 0x10, 0, 0},
      {0x449, 1024, 4, 0x08020000, 128 * KIB},
      {0x449, 1024, 7, 0x080C0000, 256 * KIB},
      {0x451, 2048, 11, 0x081C0000, 256 * KIB},
  };
  for (const sector_case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.chip_id << " snb " << c.snb);
    f4 t(0, c.chip_id, c.kib);
    // The whole flash is zeroed first, so any byte the erase touches shows as 0xFF.
    t.fill(FLASH_MAIN_BASE, c.kib * KIB, 0x00);
    t.unlock();
    t.erase_sector(c.snb);
    if (c.size == 0) {
      EXPECT_EQ(t.sr(), FLASH_F4_SR_PGSERR);
      EXPECT_EQ(t.word(FLASH_MAIN_BASE), 0u);
      continue;
    }
    EXPECT_EQ(t.sr(), 0u);
    EXPECT_TRUE(t.erased(c.address, c.size));
    // The bytes just before and just after the sector have to keep their zeros, where the flash
    // has such bytes. This catches a sector erased too large or shifted.
    if (c.address > FLASH_MAIN_BASE) {
      EXPECT_EQ(t.byte(c.address - 1), 0x00);
    }
    if (c.address + c.size < FLASH_MAIN_BASE + c.kib * KIB) {
      EXPECT_EQ(t.byte(c.address + c.size), 0x00);
    }
  }
}

TEST(flash_f4, MassEraseByBank) {
  struct mer_case {
    uint32_t bits;
    bool bank1_erased;
    bool bank2_erased;
  };
  // On the two-bank part each bit erases one bank and both bits together erase the whole flash.
  // MER combined with SER is contradictory and erases nothing.
  const mer_case cases[] = {
      {FLASH_F4_CR_MER, true, false},
      {FLASH_F4_CR_MER1, false, true},
      {FLASH_F4_CR_MER | FLASH_F4_CR_MER1, true, true},
      {FLASH_F4_CR_MER | FLASH_F4_CR_SER, false, false},  // PGSERR
  };
  for (const mer_case &c : cases) {
    SCOPED_TRACE(c.bits);
    f4 t(0, 0x419, 2048);
    t.fill(FLASH_MAIN_BASE, 2048 * KIB, 0x00);
    t.unlock();
    t.wr(FLASH_F4_CR, c.bits);
    t.wr(FLASH_F4_CR, c.bits | FLASH_F4_CR_STRT);
    EXPECT_EQ(t.erased(FLASH_MAIN_BASE, 1024 * KIB), c.bank1_erased);
    EXPECT_EQ(t.erased(FLASH_MAIN_BASE + 1024 * KIB, 1024 * KIB), c.bank2_erased);
  }
  f4 single;
  single.fill(FLASH_MAIN_BASE, 1024 * KIB, 0x00);
  single.unlock();
  // On a part with one bank MER alone covers the whole flash.
  single.wr(FLASH_F4_CR, FLASH_F4_CR_MER | FLASH_F4_CR_STRT);
  EXPECT_TRUE(single.erased(FLASH_MAIN_BASE, 1024 * KIB));
}

TEST(flash_f4, WriteProtectionThroughTheOptionRegister) {
  f4 t;
  EXPECT_EQ(t.rd(FLASH_F4_OPTCR), 0x0FFFAAEDu);
  // Locked: the write is ignored.
  t.wr(FLASH_F4_OPTCR, 0x0FFDAAEC);
  EXPECT_EQ(t.rd(FLASH_F4_OPTCR), 0x0FFFAAEDu);
  t.unlock_options();
  // 0x0FFD differs from 0x0FFF in bit 1 of the upper half, which is bit 17 of the register and
  // sector 1. As on the F1, a cleared bit protects.
  t.wr(FLASH_F4_OPTCR, 0x0FFDAAEC);  // nWRP1 clear: sector 1 guarded
  t.wr(FLASH_F4_OPTCR, 0x0FFDAAEC | FLASH_F4_OPTCR_OPTSTRT);
  // OPTSTRT does not stay set. The lowest bit, OPTLOCK, is clear until the next write sets it,
  // which turns 0xEC into 0xED.
  EXPECT_EQ(t.rd(FLASH_F4_OPTCR), 0x0FFDAAECu);
  t.wr(FLASH_F4_OPTCR, FLASH_F4_OPTCR_OPTLOCK | 0x0FFDAAEC);
  EXPECT_EQ(t.rd(FLASH_F4_OPTCR), 0x0FFDAAEDu);

  t.unlock();
  t.program_mode(FLASH_F4_PSIZE_X32);
  // Sector 1 covers 0x08004000 to 0x08007FFF; the store at 0x08008000 is in sector 2 and goes
  // through.
  EXPECT_EQ(t.store(0x08004000, 4, 0), EMU_FLASH_STORE_FLAGGED);
  EXPECT_EQ(t.sr(), FLASH_F4_SR_WRPERR);
  EXPECT_EQ(t.store(0x08008000, 4, 0), EMU_FLASH_STORE_DONE);
  t.wr(FLASH_F4_SR, FLASH_F4_SR_WRPERR);
  t.erase_sector(1);
  EXPECT_EQ(t.sr(), FLASH_F4_SR_WRPERR);
  // Clearing WRPERR between the attempts proves that each refused operation sets it anew.
  t.wr(FLASH_F4_SR, FLASH_F4_SR_WRPERR);
  t.wr(FLASH_F4_CR, FLASH_F4_CR_MER | FLASH_F4_CR_STRT);
  EXPECT_EQ(t.sr(), FLASH_F4_SR_WRPERR);
  // The zero stored in the unprotected sector 2 survives, because one protected sector stops the
  // whole mass erase.
  EXPECT_EQ(t.word(0x08008000), 0u);
  // The option values outlast a reset.
  t.reset();
  // The reset keeps the protection bits and leaves OPTLOCK set.
  EXPECT_EQ(t.rd(FLASH_F4_OPTCR), 0x0FFDAAEDu);
}

TEST(flash_f4, OptionImageAndReadProtectionLevels) {
  // A plain chip with four bytes of option memory, which f4 does not provide, so that the stored
  // image can be compared with the register.
  chip t(0x411, 1024, 0, 4, 0x1FFFC000);
  t.start();
  // The register value 0x0FFFAAEC in little-endian order, without the lock bit that OPTCR shows
  // while closed.
  EXPECT_EQ(t.options(), (std::vector<uint8_t>{0xEC, 0xAA, 0xFF, 0x0F}));
  t.fill(FLASH_MAIN_BASE, 16, 0x00);
  t.wr(FLASH_F4_OPTKEYR, FLASH_F4_OPTKEY1);
  t.wr(FLASH_F4_OPTKEYR, FLASH_F4_OPTKEY2);
  t.wr(FLASH_F4_OPTCR, 0x0FFF55EC);  // level 1
  EXPECT_EQ(t.options()[1], 0xAA);   // not stored before OPTSTRT
  // 0xEE is 0xEC with OPTSTRT added. The register write alone changes nothing that lasts; the
  // start bit stores it.
  t.wr(FLASH_F4_OPTCR, 0x0FFF55EE);
  EXPECT_EQ(t.options()[1], 0x55);
  t.wr(FLASH_F4_OPTCR, 0x0FFFAAEC);
  // Level 0 has been written to the register but not started, so the flash is still intact.
  EXPECT_EQ(t.word(FLASH_MAIN_BASE), 0u);
  t.wr(FLASH_F4_OPTCR, 0x0FFFAAEE);  // back to level 0: the flash goes
  EXPECT_EQ(t.options()[1], 0xAA);
  EXPECT_TRUE(t.erased(FLASH_MAIN_BASE, 16));
  t.wr(FLASH_F4_OPTCR, 0x0FFFCCEE);  // level 2 is for good
  t.wr(FLASH_F4_OPTCR, 0x0FFFAAEE);
  // The later level 0 request is ignored, and the stored byte stays at the level 2 value.
  EXPECT_EQ(t.options()[1], 0xCC);
  EXPECT_EQ(t.rd(FLASH_F4_OPTCR1), 0u);  // no OPTCR1 on this part
}

TEST(flash_f4, BusyWhileErasing) {
  f4 t(1.0);
  t.unlock();
  const uint64_t start = t.now;
  t.erase_sector(0);
  // A 16 KiB sector takes 400 ms and the 128 KiB sector 5 below takes 2000 ms, so the time goes
  // with the sector's size.
  EXPECT_EQ(t.busy_until(), start + 400 * MS);
  EXPECT_EQ(t.sr(), FLASH_F4_SR_BSY);
  EXPECT_NE(t.rd(FLASH_F4_CR) & FLASH_F4_CR_STRT, 0u);
  t.wr(FLASH_F4_CR, FLASH_F4_CR_PG);  // ignored while busy
  EXPECT_EQ(t.rd(FLASH_F4_CR) & FLASH_F4_CR_PG, 0u);
  t.now = start + 399 * MS;
  EXPECT_EQ(t.sr(), FLASH_F4_SR_BSY);
  t.now = start + 400 * MS;
  // Busy ends exactly at the recorded time. No EOP appears, because its interrupt is not enabled.
  EXPECT_EQ(t.sr(), 0u);
  EXPECT_EQ(t.rd(FLASH_F4_CR) & FLASH_F4_CR_STRT, 0u);

  t.erase_sector(5);
  EXPECT_EQ(t.busy_until(), t.now + 2000 * MS);
  t.now += 2000 * MS;
  t.program_mode(FLASH_F4_PSIZE_X32);
  EXPECT_EQ(t.store(FLASH_MAIN_BASE, 4, 0), EMU_FLASH_STORE_DONE);
  EXPECT_EQ(t.busy_until(), t.now + 16 * US);
}

TEST(emu_flash_controller, TimingOption) {
  struct timing_case {
    const char *text;
    int32_t status;
    double scale;
  };
  // Beyond the two words only a plain decimal number is accepted: no sign, exponent, leading space
  // or trailing text, and not a number as large as 5000.
  const timing_case cases[] = {
      {"instant", 0, 0}, {"real", 0, 1}, {"0.01", 0, 0.01}, {"3", 0, 3},
      {"-1", -1, 0},     {"", -1, 0},    {"fast", -1, 0},   {"nan", -1, 0},
      {"1e3", -1, 0},    {" 1", -1, 0},  {"1.5x", -1, 0},   {"5000", -1, 0},
  };
  for (const timing_case &c : cases) {
    SCOPED_TRACE(c.text);
    // A value no case yields, so the last check shows that a refused text leaves the caller's
    // variable untouched.
    double scale = -7;
    EXPECT_EQ(emu_flash_parse_timing(c.text, &scale), c.status);
    EXPECT_EQ(scale, c.status == 0 ? c.scale : -7);
  }
  // Related flash types share one controller model; a type without a model gives a null pointer,
  // which callers have to check.
  EXPECT_EQ(emu_flash_controller_for(FLASH_TYPE_F1_XL), &emu_flash_f1_ops);
  EXPECT_EQ(emu_flash_controller_for(FLASH_TYPE_F76_F77), &emu_flash_f4_ops);
  EXPECT_EQ(emu_flash_controller_for(FLASH_TYPE_G4), &emu_flash_l4_ops);
  EXPECT_EQ(emu_flash_controller_for(FLASH_TYPE_WB_WL), &emu_flash_l4_ops);
  EXPECT_EQ(emu_flash_controller_for(FLASH_TYPE_H7), &emu_flash_h7_ops);
  EXPECT_EQ(emu_flash_controller_for(FLASH_TYPE_UNKNOWN), nullptr);
}

TEST(emu_flash_controller, CreateRefusesASetupThatDoesNotFit) {
  chip small(0x413, 1024);
  std::vector<uint8_t> too_short(512 * KIB);
  // The geometry still describes 1024 KiB while the cells cover only 512, so a controller could
  // reach past their end; create refuses with null.
  small.setup().flash = too_short;
  EXPECT_EQ(emu_flash_f4_ops.create(small.setup()), nullptr);
  chip wrong_family(0x410, 128);
  // Each model accepts only the flash types it implements, even when the memory sizes fit.
  EXPECT_EQ(emu_flash_f4_ops.create(wrong_family.setup()), nullptr);
  EXPECT_EQ(emu_flash_f1_ops.create(small.setup()), nullptr);
}

// The adapter's session hands out copies of the target: each copy owns its flash cells and
// controller state.
TEST(emu_flash, CopiesAreIndependent) {
  emu_target_config config = emu_target_config_for_chip(0x413, 0x410FC241, 1024);
  config.flash_settings.time_scale = 0;
  emu_target original(config);
  ASSERT_TRUE(original.write32(FLASH_F4_REGS + FLASH_F4_KEYR, FLASH_KEY1));
  ASSERT_TRUE(original.write32(FLASH_F4_REGS + FLASH_F4_KEYR, FLASH_KEY2));
  // The field at bit 8 selects the parallelism; 2 stands for 32 bits, so that write32 has the
  // matching width.
  ASSERT_TRUE(original.write32(FLASH_F4_REGS + FLASH_F4_CR, FLASH_F4_CR_PG | 2u << 8));
  ASSERT_TRUE(original.write32(FLASH_MAIN_BASE, 0x11111111));

  emu_target copy = original;
  // No keys are written to the copy: it takes over the unlocked state and the programming mode
  // along with the cells.
  ASSERT_TRUE(copy.write32(FLASH_MAIN_BASE + 4, 0x22222222));  // still unlocked, in PG
  uint32_t value = 0;
  ASSERT_TRUE(copy.read32(FLASH_MAIN_BASE, &value));
  EXPECT_EQ(value, 0x11111111u);
  ASSERT_TRUE(original.read32(FLASH_MAIN_BASE + 4, &value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
  // Assignment over an existing target copies the cells as well, so original now shows what only
  // copy had programmed.
  original = copy;
  ASSERT_TRUE(original.read32(FLASH_MAIN_BASE + 4, &value));
  EXPECT_EQ(value, 0x22222222u);
  // A chip without a controller model has none.
  emu_target other(emu_target_config_for_chip(0, 0x410FC241, 1024));
  EXPECT_EQ(other.flash.ctl, nullptr);
}

constexpr uint32_t L0_OPTION_BASE = 0x1FF80000;

// Any sequence of register accesses and stores, however wrong, stays inside the chip's
// memories and leaves a controller that finishes its operation and answers a reset.
TEST(flash_controller, RandomSequencesStayInBounds) {
  struct chip_case {
    uint32_t chip_id;
    uint32_t kib;
    uint32_t option_size;
    uint32_t option_base;
    // Only the L0 and L1 rows set this; the other rows leave it at 0.
    uint32_t regs_base = 0;
  };
  const chip_case chips[] = {{0x410, 64, 16, 0x1FFFF800},
                             {0x430, 1024, 0, 0},
                             {0x419, 2048, 0, 0},
                             {0x411, 256, 4, 0x1FFFC000},
                             {0x451, 1024, 32, 0x1FFF0000},
                             {0x417, 64, 20, L0_OPTION_BASE, FLASH_L0_REGS},
                             {0x429, 128, 8, L0_OPTION_BASE, FLASH_L1_REGS}};
  // A fixed seed, so a failing sequence comes back the same on the next run.
  std::mt19937 rng(20261222);
  for (const chip_case &c : chips) {
    SCOPED_TRACE(testing::Message() << std::hex << c.chip_id);
    // A thousandth of the real time: a 30 ms page erase takes 30 us against steps of under 2 us,
    // so accesses meet the controller both busy and idle.
    chip t(c.chip_id, c.kib, 0.001, c.option_size, c.option_base);
    t.setup().regs_base = c.regs_base;
    t.start();
    const int32_t type = t.setup().geometry.flash_type;
    const uint32_t bsy = type <= FLASH_TYPE_F1_XL   ? FLASH_F1_SR_BSY
                         : type == FLASH_TYPE_L0_L1 ? FLASH_L0_SR_BSY
                                                    : FLASH_F4_SR_BSY;
    // The F1 and F4 controllers have their status register at the same offset, so one name serves
    // both.
    const uint32_t sr = type == FLASH_TYPE_L0_L1 ? FLASH_L0_SR : FLASH_F1_SR;
    const uint32_t keys[] = {FLASH_KEY1,       FLASH_KEY2,      FLASH_F4_OPTKEY1, FLASH_F4_OPTKEY2,
                             FLASH_L0_PEKEY1,  FLASH_L0_PEKEY2, FLASH_L0_PRGKEY1, FLASH_L0_PRGKEY2,
                             FLASH_L0_OPTKEY1, FLASH_L0_OPTKEY2};
    for (int i = 0; i < 20000; ++i) {
      const uint32_t size = 1u << (rng() % 3);
      uint32_t value = rng();
      // A quarter of the values are real keys; purely random ones would hardly ever open a lock,
      // and the code behind the locks would stay untested.
      if (rng() % 4 == 0) value = keys[rng() % std::size(keys)];
      t.now += rng() % 2000;
      switch (rng() % 4) {
        case 0: {
          // Rounded down to a multiple of the width, because wr() expects the access to be
          // accepted and an unaligned one is refused.
          const uint32_t offset = (rng() % 0x60) & ~(size - 1);
          t.wr(offset, value, size);
          break;
        }
        case 1: (void)t.rd((rng() % 0x60) & ~3u); break;
        case 2: {
          // With the 8 subtracted below, addresses run from 8 bytes before the flash to 7 bytes
          // past its end, so stores also straddle both edges. Their results are ignored, as any
          // answer is allowed.
          const uint32_t span = c.kib * KIB + 16;
          (void)t.store(FLASH_MAIN_BASE - 8 + rng() % span, size, value);
          break;
        }
        default:
          // Addresses from 2 before the option bytes to 33 after their start, which passes the end
          // of even the largest area here, 32 bytes.
          if (c.option_size != 0) (void)t.store(c.option_base - 2 + rng() % 36, size, value);
          // One in 500 of a quarter of the 20000 steps: about ten resets per chip, at random
          // points of an operation.
          if (rng() % 500 == 0) t.reset();
          break;
      }
    }
    // Past the recorded end the operation has to be over, whatever state the random accesses left
    // behind.
    t.now = t.busy_until() + 1;
    EXPECT_EQ(t.rd(sr) & bsy, 0u);
    t.reset();
    EXPECT_EQ(t.busy_until(), 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// PECR interface (flash_type 5)

// An L0 Cat.3 part (64 KiB in 128-byte pages, PECR at 0x40022000), or with l1 an L1 Cat.2
// (128 KiB in 256-byte pages, PECR at 0x40023C00).
class l0 : public chip {
 public:
  explicit l0(bool l1 = false, double scale = 0)
      : chip(l1 ? 0x429 : 0x417, l1 ? 128 : 64, scale, l1 ? 8 : 20, L0_OPTION_BASE) {
    // The register base differs between L0 and L1 and has to be in the setup before start()
    // creates the controller.
    setup().regs_base = l1 ? FLASH_L1_REGS : FLASH_L0_REGS;
    start();
  }
  void unlock() {
    // The PECR keys come first: the program memory keys written while PECR is still locked count
    // as wrong and lock it until a reset.
    wr(FLASH_L0_PEKEYR, FLASH_L0_PEKEY1);
    wr(FLASH_L0_PEKEYR, FLASH_L0_PEKEY2);
    wr(FLASH_L0_PRGKEYR, FLASH_L0_PRGKEY1);
    wr(FLASH_L0_PRGKEYR, FLASH_L0_PRGKEY2);
  }
  // Leaves out the two bits that report the idle state, so tests can compare the errors and EOP
  // exactly.
  uint32_t sr() { return rd(FLASH_L0_SR) & ~(FLASH_L0_SR_READY | FLASH_L0_SR_ENDHV); }
  uint32_t pecr() { return rd(FLASH_L0_PECR); }
  // Stores words from address on; the results of the stores.
  std::vector<emu_flash_store_result> words(uint32_t address, uint32_t count, uint32_t first) {
    std::vector<emu_flash_store_result> out;
    // The values count up from first, so each word shows which store wrote it.
    for (uint32_t i = 0; i < count; ++i) out.push_back(store(address + 4 * i, 4, first + i));
    return out;
  }
};

TEST(flash_l0, KeysOpenTheLocksInOrderAndAWrongKeyLocksUntilReset) {
  struct key_case {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // register, value
    uint32_t pecr;
  };
  // 0x7 is all three locks closed. Each correct pair opens its own lock, but a wrong second
  // program key also closes the PECR lock that the right keys had opened.
  const key_case cases[] = {
      {"both pairs",
       {{FLASH_L0_PEKEYR, FLASH_L0_PEKEY1},
        {FLASH_L0_PEKEYR, FLASH_L0_PEKEY2},
        {FLASH_L0_PRGKEYR, FLASH_L0_PRGKEY1},
        {FLASH_L0_PRGKEYR, FLASH_L0_PRGKEY2}},
       FLASH_L0_PECR_OPTLOCK},
      {"PECR only",
       {{FLASH_L0_PEKEYR, FLASH_L0_PEKEY1}, {FLASH_L0_PEKEYR, FLASH_L0_PEKEY2}},
       FLASH_L0_PECR_PRGLOCK | FLASH_L0_PECR_OPTLOCK},
      {"option bytes",
       {{FLASH_L0_PEKEYR, FLASH_L0_PEKEY1},
        {FLASH_L0_PEKEYR, FLASH_L0_PEKEY2},
        {FLASH_L0_OPTKEYR, FLASH_L0_OPTKEY1},
        {FLASH_L0_OPTKEYR, FLASH_L0_OPTKEY2}},
       FLASH_L0_PECR_PRGLOCK},
      {"program keys first",
       {{FLASH_L0_PRGKEYR, FLASH_L0_PRGKEY1},
        {FLASH_L0_PRGKEYR, FLASH_L0_PRGKEY2},
        {FLASH_L0_PEKEYR, FLASH_L0_PEKEY1},
        {FLASH_L0_PEKEYR, FLASH_L0_PEKEY2}},
       0x7},
      {"swapped", {{FLASH_L0_PEKEYR, FLASH_L0_PEKEY2}, {FLASH_L0_PEKEYR, FLASH_L0_PEKEY1}}, 0x7},
      {"wrong second program key",
       {{FLASH_L0_PEKEYR, FLASH_L0_PEKEY1},
        {FLASH_L0_PEKEYR, FLASH_L0_PEKEY2},
        {FLASH_L0_PRGKEYR, FLASH_L0_PRGKEY1},
        {FLASH_L0_PRGKEYR, 0}},
       0x7},
  };
  for (const key_case &c : cases) {
    SCOPED_TRACE(c.name);
    l0 chip;
    EXPECT_EQ(chip.pecr(), 0x7u);
    for (const auto &[reg, value] : c.writes) chip.wr(reg, value);
    EXPECT_EQ(chip.pecr(), c.pecr);
    // The cases that end with everything locked contain a wrong or misplaced key, so even the
    // correct sequence has no effect until the reset below.
    if (c.pecr == 0x7) {
      chip.unlock();  // locked out: the right keys no longer open it
      EXPECT_EQ(chip.pecr(), 0x7u);
    }
    chip.reset();
    chip.unlock();
    EXPECT_EQ(chip.pecr(), FLASH_L0_PECR_OPTLOCK);
  }
}

TEST(flash_l0, PageEraseWordsHalfPagesAndTheirErrors) {
  for (const bool l1 : {false, true}) {
    SCOPED_TRACE(l1 ? "L1" : "L0");
    l0 chip(l1);
    // Everything here is built from the half page: 16 words of 4 bytes on the L0, 32 on the L1.
    const uint32_t half = l1 ? 128 : 64;
    const uint32_t page = 2 * half;
    const uint32_t at = FLASH_MAIN_BASE + 4 * page;
    EXPECT_EQ(chip.store(at, 4, 1), EMU_FLASH_STORE_FLAGGED);  // locked
    EXPECT_EQ(chip.sr(), FLASH_L0_SR_WRPERR);
    chip.wr(FLASH_L0_SR, FLASH_L0_SR_WRPERR);
    chip.unlock();

    // Words, then a byte and a half-word, which the program memory does not take.
    EXPECT_EQ(chip.store(at, 4, 0x11223344), EMU_FLASH_STORE_DONE);
    EXPECT_EQ(chip.word(at), 0x11223344u);
    for (const uint32_t size : {1u, 2u}) {
      EXPECT_EQ(chip.store(at + 4, size, 0x55), EMU_FLASH_STORE_FLAGGED);
      // EOP is masked out because the word programmed before has left it set.
      EXPECT_EQ(chip.sr() & ~FLASH_L0_SR_EOP, FLASH_L0_SR_SIZERR);
      chip.wr(FLASH_L0_SR, FLASH_L0_SR_SIZERR | FLASH_L0_SR_EOP);
    }
    // Erased cells of these parts read 0, so this shows that the refused byte and half-word left
    // nothing behind.
    EXPECT_EQ(chip.word(at + 4), 0u);
    // Over a word that is not erased: the L0 refuses, the L1 erases it first.
    EXPECT_EQ(chip.store(at, 4, 0x5A5A5A5A), l1 ? EMU_FLASH_STORE_DONE : EMU_FLASH_STORE_FLAGGED);
    EXPECT_EQ(chip.word(at), l1 ? 0x5A5A5A5Au : 0x11223344u);
    EXPECT_EQ(chip.sr() & FLASH_L0_SR_NOTZEROERR, l1 ? 0u : FLASH_L0_SR_NOTZEROERR);
    chip.wr(FLASH_L0_SR, FLASH_L0_SR_ERRORS | FLASH_L0_SR_EOP);

    // A half page: its words in order from its first, programmed with the last.
    chip.wr(FLASH_L0_PECR, FLASH_L0_PECR_FPRG | FLASH_L0_PECR_PROG);
    const auto results = chip.words(at + half, half / 4, 0xA0);
    // Each store of the sequence reports DONE, although the cells change only when the half page
    // is complete.
    for (const emu_flash_store_result r : results) EXPECT_EQ(r, EMU_FLASH_STORE_DONE);
    EXPECT_EQ(chip.word(at + half), 0xA0u);
    // The last of the counted values: 0xA0 + 15 = 0xAF on the L0 and 0xA0 + 31 = 0xBF on the L1.
    EXPECT_EQ(chip.word(at + page - 4), 0xA0u + half / 4 - 1);
    // Out of order, and not from the half page's first word.
    EXPECT_EQ(chip.store(at + page + half, 4, 1), EMU_FLASH_STORE_DONE);
    // The half page was begun at its first word and expects the word at +4 next; +8 breaks the
    // order, and the word already taken is dropped.
    EXPECT_EQ(chip.store(at + page + half + 8, 4, 1), EMU_FLASH_STORE_FLAGGED);
    EXPECT_EQ(chip.sr() & FLASH_L0_SR_PGAERR, FLASH_L0_SR_PGAERR);
    EXPECT_EQ(chip.store(at + page + 4, 4, 1), EMU_FLASH_STORE_FLAGGED);
    EXPECT_EQ(chip.word(at + page + half), 0u);
    chip.wr(FLASH_L0_SR, FLASH_L0_SR_ERRORS | FLASH_L0_SR_EOP);

    // ERASE|PROG and a word into the page erases the page to 0x00, and nothing else.
    chip.fill(at + page, 4, 0x77);
    chip.wr(FLASH_L0_PECR, FLASH_L0_PECR_ERASE | FLASH_L0_PECR_PROG);
    // Any word of the page selects it: a store at offset 8 erases the page from its beginning.
    EXPECT_EQ(chip.store(at + 8, 4, 0), EMU_FLASH_STORE_DONE);
    EXPECT_EQ(chip.sr(), FLASH_L0_SR_EOP);
    for (const uint8_t b : chip.cells(at, page)) EXPECT_EQ(b, 0);
    EXPECT_EQ(chip.word(at + page), 0x77777777u);
    // Locking PECR locks the program memory with it; a reset locks it too.
    chip.wr(FLASH_L0_PECR, FLASH_L0_PECR_PELOCK);
    EXPECT_EQ(chip.pecr(), 0x7u);
    chip.unlock();
    chip.reset();
    EXPECT_EQ(chip.pecr(), 0x7u);
    EXPECT_EQ(chip.word(at + page), 0x77777777u);
  }
}

TEST(flash_l0, BusyForOneProgrammingTimePerOperation) {
  l0 chip(false, 1);
  chip.unlock();
  EXPECT_EQ(chip.store(FLASH_MAIN_BASE, 4, 1), EMU_FLASH_STORE_DONE);
  EXPECT_EQ(chip.rd(FLASH_L0_SR) & (FLASH_L0_SR_BSY | FLASH_L0_SR_READY), FLASH_L0_SR_BSY);
  chip.wr(FLASH_L0_PECR, FLASH_L0_PECR_FPRG | FLASH_L0_PECR_PROG);  // ignored while busy
  EXPECT_EQ(chip.pecr(), FLASH_L0_PECR_OPTLOCK);
  // A word takes 3.2 ms at scale 1.
  EXPECT_EQ(chip.busy_until(), chip.now + 3200 * US);
  // A half page stored while busy waits on the bus, then takes its own time.
  chip.now = chip.busy_until();
  chip.wr(FLASH_L0_PECR, FLASH_L0_PECR_FPRG | FLASH_L0_PECR_PROG);
  // 16 words of 4 bytes fill one 64-byte half page, and only the last of them starts the
  // programming.
  chip.words(FLASH_MAIN_BASE + 64, 16, 1);
  chip.words(FLASH_MAIN_BASE + 128, 16, 1);
  // The 32 stores make two operations, so the end is 2 * 3.2 = 6.4 ms away, the second waiting for
  // the first.
  EXPECT_EQ(chip.busy_until(), chip.now + 2 * 3200 * US);
  chip.now = chip.busy_until();
  EXPECT_EQ(chip.rd(FLASH_L0_SR) & (FLASH_L0_SR_BSY | FLASH_L0_SR_READY), FLASH_L0_SR_READY);
  // The option bytes from the factory: RDP level 0, each word with its complement.
  EXPECT_EQ(chip.rd(FLASH_L0_OPTR) & 0xFF, 0xAAu);
  EXPECT_EQ(chip.options()[0], 0xAA);
  // The complement is in the upper half-word, so byte 2 belongs to byte 0: 0xAA inverted is 0x55.
  EXPECT_EQ(chip.options()[2], 0x55);
}

}  // namespace
