#include <QtTest>

#include "rules/xpath.h"

class TestSmoke : public QObject
{
    Q_OBJECT
private slots:
    void builds() { QVERIFY(true); }
};

QTEST_GUILESS_MAIN(TestSmoke)
#include "test_smoke.moc"
