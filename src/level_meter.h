#pragma once

#include <QWidget>

// A thin bar that shows how loud the microphone is, so the user sees that it hears them. It rises at once
// with the sound and falls back gently, so that the bar does not flicker between syllables.
// It lies in the gap just under the widget it follows, outside that window's layout, so the window keeps
// its own arrangement of widgets.
class LevelMeter : public QWidget {
    Q_OBJECT

public:
    // The bar spans this range of RMS levels, in dB of full scale: a microphone's hiss sits near the
    // bottom, loud speech near the top.
    static constexpr float BOTTOM_DB = -60.0f;
    static constexpr float TOP_DB = -10.0f;

    // `below` must have a parent widget, which becomes the meter's.
    explicit LevelMeter(QWidget* below);

    // One measured level (RMS, dB of full scale).
    void set_level(float rms_db);
    // The shown part of the bar, 0 to 1.
    double level() const { return shown_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _follow();

    QWidget* below_;
    double shown_ = 0.0;
};
