// What a band row over a list shows, read from where its bands and the list's columns are
// drawn: the windows' tests compare it with the captions they expect.
#pragma once

#include <gtest/gtest.h>

#include "ui/bandedgrid.h"

#include <QHeaderView>
#include <QStyle>
#include <QTreeWidget>

#include <string>
#include <vector>

namespace kvtest {

// The band captions, in order.
inline std::vector<std::string> bandTitles(const kv::ui::BandHeader& bands) {
    std::vector<std::string> titles;
    for (int b = 0; b < bands.bandCount(); ++b) titles.push_back(bands.bandTitle(b).toStdString());
    return titles;
}

// The captions of the visible columns under each band, found from where they are drawn; a
// band is exactly as wide as the columns under it.
inline std::vector<std::vector<std::string>> columnsUnderBands(const kv::ui::BandHeader& bands,
                                                               const QTreeWidget& grid, const QWidget& window) {
    std::vector<std::vector<std::string>> under(size_t(bands.bandCount()));
    const QHeaderView& header = *grid.header();
    for (int b = 0; b < bands.bandCount(); ++b) {
        const QRect r = bands.bandRect(b);
        const int left = bands.mapTo(&window, r.topLeft()).x();
        int width = 0;
        for (int v = 0; v < header.count(); ++v) {
            const int c = header.logicalIndex(v);
            if (header.isSectionHidden(c)) continue;
            const int mid = grid.viewport()->mapTo(&window, QPoint(header.sectionViewportPosition(c), 0)).x() +
                            header.sectionSize(c) / 2;
            if (mid < left || mid >= left + r.width()) continue;
            under[size_t(b)].push_back(grid.headerItem()->text(c).toStdString());
            width += header.sectionSize(c);
        }
        EXPECT_EQ(width, r.width()) << bands.bandTitle(b).toStdString();
    }
    return under;
}

// The band captions that do not fit whole in their band; empty when every one can be read.
inline std::vector<std::string> cutBandCaptions(const kv::ui::BandHeader& bands) {
    std::vector<std::string> cut;
    const int margins = 2 * bands.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &bands);
    for (int b = 0; b < bands.bandCount(); ++b) {
        const QRect r = bands.bandRect(b);
        if (!r.isEmpty() && bands.fontMetrics().horizontalAdvance(bands.bandTitle(b)) + margins > r.width())
            cut.push_back(bands.bandTitle(b).toStdString());
    }
    return cut;
}

}  // namespace kvtest
